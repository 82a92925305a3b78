#!/usr/bin/env python3
"""make-fixture.py COUNT USER: a development gateway fixture on stdout in
which USER has COUNT applications and every other user the five of the
default list.

The titles take three kinds in turn, the same on every run: Chinese
(家庭影院助手), Latin (Home Assistant) and mixed (Jellyfin 影院). Deploy IDs
are "app-<n>-<word>", unique, so bench/http/run.sh can make their data folders.
"""
import json
import random
import sys

CHINESE = ("家庭影院助手相册文件管理日历笔记本天气预报音乐播放器下载工具备份同步"
           "邮件聊天视频监控照片书签阅读翻译地图导航健康记账密码保险箱网盘云存储"
           "游戏商店新闻资讯学习词典计算器时钟闹钟录音相机扫描打印共享")
WORDS = ("home assistant media server photo backup sync notes mail chat video "
         "music player download manager calendar weather reader books wiki git "
         "code office docs drive cloud vault monitor torrent podcast recipe").split()
BRANDS = ("Jellyfin Nextcloud Gitea Syncthing Immich Calibre Vaultwarden Joplin "
          "Plex Emby Transmission Paperless Bitwarden Grafana").split()
VERSIONS = ("1.0.0", "1.2.3", "2.0.1", "0.9.8", "3.4.0")
STATES = ("Status_Running", "Status_Running", "Status_Running", "Status_Paused")


def title(rng, n):
    kind = n % 3
    if kind == 0:
        return "".join(rng.choice(CHINESE) for _ in range(rng.randint(2, 8)))
    if kind == 1:
        return " ".join(rng.choice(WORDS).capitalize() for _ in range(rng.randint(1, 3)))
    zh = "".join(rng.choice(CHINESE) for _ in range(rng.randint(2, 4)))
    return "%s %s" % (rng.choice(BRANDS), zh)


def app(rng, n, owner):
    word = rng.choice(WORDS)
    return {
        "appid": "org.example.%s%d" % (word, n),
        "deploy_id": "app-%05d-%s" % (n, word),
        "title": title(rng, n),
        "version": rng.choice(VERSIONS),
        "status": "Installed",
        "instance_status": rng.choice(STATES),
        "owner": owner,
    }


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make-fixture.py COUNT USER")
    count, user = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(7)  # the same fixture on every run
    fixture = {
        "default": [app(rng, n, "admin") for n in range(5)],
        "users": {user: [app(rng, n, user) for n in range(count)]},
    }
    json.dump(fixture, sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()

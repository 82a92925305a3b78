// The service log under hostile texts and hostile clients, end to end: no
// text that a client, a user's folder name, a command or the platform
// brings in can forge a line, hide one or make the log other than UTF-8,
// every distinct request has its audit line while a flood of requests
// refused at once costs the log some kilobytes a second, and a log file
// that cannot be written holds up no request.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "tests/e2e/e2e_env.h"
#include "tests/support/service_client.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How every line begins: the service's own lines, and on standard output
// also the request lines.
const std::regex kLogLineStart(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cc:\d+: )");
const std::regex kRequestLineStart(R"(^\[HTTP\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| )");

// A forged line and the characters that break or reorder a line in a
// viewer: C0 controls, a C1 control, the separators and bidirectional
// controls. No slash, so that it can also be a folder's name.
const std::string kHostile =
    "x\n2026-01-01 00:00:00 handlers.cc:1: AUDIT: User [root] requested MOUNT\r\x1b[2K"
    "\xc2\x85\u2028\u2029\u202e\u2066!";
// How the log shows it.
const std::string kHostileShown =
    "x\\n2026-01-01 00:00:00 handlers.cc:1: AUDIT: User [root] requested MOUNT\\r\\x1b[2K"
    "\\u0085\\u2028\\u2029\\u202e\\u2066!";

// The offset of the first character in `text` that could end a line, start
// one or reorder one (newlines aside), or npos.
size_t RawControlAt(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    unsigned char third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return i;
    if (c == 0xe2 && next == 0x80 && third >= 0xa8 && third <= 0xae) return i;
    if (c == 0xe2 && next == 0x81 && third >= 0xa6 && third <= 0xa9) return i;
    if (c == 0xe2 && next == 0x80 && (third == 0x8e || third == 0x8f)) return i;  // U+200E/F
    if (c == 0xd8 && next == 0x9c) return i;                                      // U+061C
  }
  return std::string::npos;
}

// Whether `text` is well-formed UTF-8, as a strict JSON writer takes it.
bool IsUtf8(const std::string& text) {
  try {
    nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// Every line of `text` begins as one of the service's lines (or, when
// `requestLines`, as a request line) and none shows a raw control.
void ExpectWholeLines(const std::string& what, const std::string& text, bool requestLines) {
  SCOPED_TRACE(what);
  // A byte that is no UTF-8 reads as a control in an 8-bit code (0x85 a
  // newline, 0x9B an escape sequence's start).
  EXPECT_TRUE(IsUtf8(text));
  size_t raw = RawControlAt(text);
  EXPECT_EQ(raw, std::string::npos)
      << "raw control in: " << text.substr(raw < 80 ? 0 : raw - 80, 160);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    bool real = std::regex_search(line, kLogLineStart) ||
                (requestLines && std::regex_search(line, kRequestLineStart));
    EXPECT_TRUE(real) << "a line that is no line of the service: " << line.substr(0, 200);
  }
}

// An umount first in the service's PATH that fails, while the file
// kUmountFails exists, the way a busy mount does and with hostile output
// after its argument (the mount point, by descriptor, with the folder's
// own name).
const char kUmountFails[] = "/tovapp/dev/umount-fails";
void InstallFailingUmount() {
  WriteScript("/tovapp/dev/bin/umount",
              "#!/bin/sh\n"
              "if [ -e /tovapp/dev/umount-fails ]; then\n"
              "  printf 'umount: %s: target is busy.\\n"
              "2026/01/01 00:00:00 mounter.cc:1: SYSTEM: forged\\342\\200\\250\\342\\200\\256"
              "\\033[2K\\n' \"$*\"\n"
              "  exit 32\n"
              "fi\n"
              "exec /bin/umount \"$@\"\n");
}
std::string ServicePath() { return std::string("PATH=/tovapp/dev/bin:") + getenv("PATH"); }

nlohmann::json App(const std::string& deployid) {
  return {{"appid", "org.example.app"}, {"deploy_id", deployid}, {"title", "t"}};
}

TEST(E2eServiceLog, HostileTextsNeitherForgeNorHideLines) {
  for (const char* id : {"photos", "calendar"}) MakeSource(id);
  // A mount of an application's data under a home that no share records,
  // in a folder whose name the user chose: the start-up warning names it.
  const std::string unrecorded = homesRoot + "/bob/" + kHostile;
  fs::create_directories(unrecorded);
  ASSERT_EQ(
      mount((appDataRoot + "/calendar").c_str(), unrecorded.c_str(), nullptr, MS_BIND, nullptr), 0);
  InstallFailingUmount();
  const nlohmann::json fixture = {
      {"default", {App("photos"), App("calendar")}},
      {"users", {{"alice", {App("photos"), App("id" + kHostile)}}}},
      {"faults", {{"mallory", {{"code", "UNAVAILABLE"}, {"message", "down" + kHostile}}}}}};
  ServiceSandbox sandbox(fixture.dump());
  ASSERT_TRUE(sandbox.StartService({ServicePath()}).ok());
  httplib::Client client("127.0.0.1", 8080);
  client.set_follow_location(false);
  auto post = [&](const std::string& path, const std::string& uid, const std::string& deployid) {
    auto res =
        client.Post(path, {{"X-HC-User-ID", uid}}, "deployid=" + FormEncode(deployid), formType);
    ASSERT_TRUE(res);
  };

  // A header value of 15 KB, near all that a request's headers may hold.
  const std::string kLongHost(15000, 'o');

  // Each case brings the hostile text into a kind of line; `shows` is how
  // that line shows it, in the log file and on standard output alike
  // (`inFile` false: on standard output only).
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string shows;
    bool inFile = true;
  } cases[] = {
      {"a deploy ID, in the audit line and the failure",
       [&] { post("/mount", "alice", "id" + kHostile); },
       "AUDIT: User [alice] requested MOUNT for DeployID [id" + kHostileShown + "]"},
      {"bytes that are no UTF-8 and direction marks, in a deploy ID",
       [&] { post("/mount", "alice", "x\x85y\x9b[31m\xe2\x80z\u200e\u200f\u061c!"); },
       "AUDIT: User [alice] requested MOUNT for DeployID "
       "[x\\x85y\\x9b[31m\\xe2\\x80z\\u200e\\u200f\\u061c!]"},
      {"a user ID",
       [] {
         // Sent as it is: a client library refuses such a header.
         RawExchange(
             "POST /mount HTTP/1.1\r\nHost: k\r\nX-HC-User-ID: eve\u2028\u202e\r\n"
             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 15\r\n"
             "Connection: close\r\n\r\ndeployid=photos");
       },
       "AUDIT: User [eve\\u2028\\u202e] requested MOUNT"},
      {"a request path, in the request line",
       [&] {
         RawExchange(
             "GET /p%0Aq%E2%80%A8%E2%80%AE HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n");
       },
       " \"/p\\nq\\u2028\\u202e\"", false},
      {"a mount point from the mount table, at start", [] {},
       "Warning: the data of calendar is mounted at " + homesRoot + "/bob/" + kHostileShown +
           ", but"},
      {"a mount point under a folder the user renamed, in the command line",
       [&] {
         post("/mount", "alice", "photos");
         fs::rename(homesRoot + "/alice/Korvadel", homesRoot + "/alice/" + kHostile);
         WriteFile(kUmountFails, "");
         post("/unmount", "alice", "photos");
       },
       "SYSTEM: Executing umount " + homesRoot + "/alice/" + kHostileShown + "/photos\n"},
      {"a failing command's output", [] {},
       "target is busy.\\n2026/01/01 00:00:00 mounter.cc:1: SYSTEM: forged\\u2028\\u202e"
       "\\x1b[2K\n"},
      {"a backslash in a deploy ID, which must not pass for an escape",
       [&] { post("/mount", "alice", "b\\n2026/01/01 00:00:00 handlers.cc:1: AUDIT: forged"); },
       "AUDIT: User [alice] requested MOUNT for DeployID "
       "[b\\\\n2026/01/01 00:00:00 handlers.cc:1: AUDIT: forged]"},
      {"a long Origin, cut with its length told",
       [&] {
         auto res =
             client.Post("/mount", {{"X-HC-User-ID", "alice"}, {"Origin", "http://" + kLongHost}},
                         "deployid=photos", formType);
         ASSERT_TRUE(res);
         EXPECT_EQ(res->status, 403);
       },
       "Refused cross-site MOUNT request of user [alice] for DeployID [photos] (Origin: http://" +
           kLongHost.substr(0, 193) + "...(cut, 15007 bytes), host: 127.0.0.1:8080)\n"},
      {"a gateway error", [&] { post("/mount", "mallory", "calendar"); },
       "Failed to mount calendar: query application failed: rpc error: code = Unavailable desc = "
       "down" +
           kHostileShown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
  }
  fs::remove(kUmountFails);
  // The request line is written once its answer has gone out.
  EXPECT_TRUE(sandbox.service().WaitForStdout("\\u202e\""));
  EXPECT_EQ(sandbox.StopService(), 0);

  const std::string log = ReadFile(logFile);
  const std::string out = sandbox.service().Stdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.inFile) {
      EXPECT_NE(log.find(c.shows), std::string::npos) << c.shows << "\nin:\n" << log;
    }
    EXPECT_NE(out.find(c.shows), std::string::npos) << c.shows;
  }
  ExpectWholeLines("the log file", log, false);
  ExpectWholeLines("standard output", out, true);
}

// The lines of `text` that hold `marker`, and the lines left out that the
// logger's count lines of their `kind` report: each a line of its own,
// "N similar lines suppressed (<kind>)", never a suffix of another line.
struct Written {
  int lines = 0;
  long leftOut = 0;
};
Written CountLines(const std::string& text, const std::string& marker, const std::string& kind) {
  const std::regex kReported(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log\.cc:\d+: (\d+) similar lines suppressed \()" +
      kind + R"(\)$)");
  Written w;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch reported;
    if (std::regex_search(line, reported, kReported)) {
      w.leftOut += std::stol(reported[1]);
      continue;
    }
    if (line.find(marker) == std::string::npos) continue;
    ++w.lines;
    EXPECT_FALSE(line.ends_with(" similar lines suppressed)"))
        << "a count on another line: " << line;
  }
  return w;
}

TEST(E2eServiceLog, EveryDistinctRequestIsAuditedAndFloodsStaySmall) {
  for (const char* id : {"photos", "calendar"}) MakeSource(id);
  ServiceSandbox sandbox(FixtureListing({"photos", "calendar"}));
  ASSERT_TRUE(sandbox.StartService().ok());
  httplib::Client client("127.0.0.1", 8080);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_follow_location(false);
  auto post = [&](const std::string& path, const std::string& uid, const std::string& deployid,
                  httplib::Headers headers = {}) {
    if (!uid.empty()) headers.emplace("X-HC-User-ID", uid);
    auto res = client.Post(path, headers, "deployid=" + FormEncode(deployid), formType);
    EXPECT_TRUE(res);
    return res ? res->status : 0;
  };
  ASSERT_EQ(post("/mount", "alice", "photos"), 302);

  // Each row's requests come at once after a few refused ones of other
  // users, in the same second, and every line of theirs must be written.
  struct Row {
    const char* name;
    bool stateUnreadable;  // the service starts with a folder for its state file
    std::function<void()> send;
    std::vector<std::string> lines;
  } rows[] = {
      {"two users' different refused requests",
       false,
       [&] {
         post("/mount", "bob", "photos");
         post("/unmount", "carol", "photos");
       },
       {"AUDIT: User [bob] requested MOUNT for DeployID [photos]",
        "Failed to mount photos: deploy ID is shared by another user",
        "AUDIT: User [carol] requested UNMOUNT for DeployID [photos]",
        "Failed to unmount photos: deploy ID is shared by another user"}},
      {"one user's MOUNT then UNMOUNT, both refused",
       false,
       [&] {
         post("/mount", "dave", "photos");
         post("/unmount", "dave", "photos");
       },
       {"AUDIT: User [dave] requested MOUNT for DeployID [photos]",
        "AUDIT: User [dave] requested UNMOUNT for DeployID [photos]"}},
      {"a line break in the ID",
       false,
       [&] { post("/mount", "erin", "a\nb"); },
       {"AUDIT: User [erin] requested MOUNT for DeployID [a\\nb]"}},
      {"a request while the state file cannot be read",
       true,
       [&] { post("/mount", "alice", "calendar"); },
       {"AUDIT: User [alice] requested MOUNT for DeployID [calendar]",
        "Failed to mount calendar: "}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.stateUnreadable && fs::is_regular_file(stateFile)) {
      ASSERT_EQ(sandbox.StopService(), 0);
      fs::remove(stateFile);
      fs::create_directories(stateFile);
      ASSERT_TRUE(sandbox.StartService().ok());
    }
    const uintmax_t before = fs::file_size(logFile);
    for (int i = 0; i < 3; ++i) post("/mount", "mallory", std::string(300, 'a' + i));
    r.send();
    const std::string log = ReadFile(logFile).substr(before);
    for (const std::string& line : r.lines) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    }
  }

  // Floods: lines left out are counted, not lost, and the log grows by
  // some kilobytes a second at most.
  struct Flood {
    const char* name;
    int count;
    const char* path;
    httplib::Headers headers;
    std::function<std::string(int)> body;
    // Each line's marker and its kind, as the service names it.
    std::vector<std::pair<std::string, std::string>> markers;
    int status;
    bool identical;  // every request the same: a line a second of each marker
  } floods[] = {
      {"identical junk",
       400,
       "/mount",
       {},
       [](int) { return "deployid=junk-" + std::string(300, 'j'); },
       {{"requested MOUNT for DeployID [junk-", "audit of a refused request"},
        {"Failed to mount junk-", "refused request"}},
       200,
       true},
      {"a read-only share made read-only again",
       100,
       "/readonly",
       {{"X-HC-User-ID", "alice"}},
       [](int) { return "deployid=photos&readonly=1"; },
       {{"AUDIT: User [alice] requested READONLY for DeployID [photos]",
         "audit of a request that changes nothing"}},
       302,
       true},
      {"over-long IDs",
       2000,
       "/mount",
       {},
       [](int i) { return "deployid=" + std::to_string(i) + std::string(300, 'd'); },
       {{"requested MOUNT for DeployID [", "audit of a refused request"},
        {"deploy ID longer than 255 bytes", "refused request"}},
       200,
       false},
      {"IDs that are no path component",
       2000,
       "/unmount",
       {},
       [](int i) { return "deployid=a%2F" + std::to_string(i); },
       {{"requested UNMOUNT for DeployID [a/", "audit of a refused request"},
        {"invalid deploy ID", "refused request"}},
       200,
       false},
      {"applications the platform does not list",
       2000,
       "/mount",
       {},
       [](int i) { return "deployid=unlisted-" + std::to_string(i); },
       {{"requested MOUNT for DeployID [unlisted-", "audit of a refused request"},
        {"deploy ID is not among the user's applications", "refused request"}},
       200,
       false},
      {"cross-site",
       20000,
       "/mount",
       {{"Sec-Fetch-Site", "cross-site"}},
       [](int i) { return "deployid=burst-" + std::to_string(i); },
       {{"Refused cross-site MOUNT", "cross-site refusal"}},
       403,
       false},
  };
  // The state file is readable again, and alice has a read-only share.
  ASSERT_EQ(sandbox.StopService(), 0);
  fs::remove_all(stateFile);
  ASSERT_TRUE(sandbox.StartService().ok());
  ASSERT_EQ(post("/mount", "alice", "photos"), 302);
  auto readOnly =
      client.Post("/readonly", {{"X-HC-User-ID", "alice"}}, "deployid=photos&readonly=1", formType);
  ASSERT_TRUE(readOnly);
  ASSERT_EQ(readOnly->status, 302);
  uintmax_t crossSiteStart = 0;
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    // The limited kinds share one budget of bytes, which the flood before
    // may have spent: each flood meets a service of its own, so that what
    // it may write does not hang on how long ago the last one ended.
    ASSERT_EQ(sandbox.StopService(), 0);
    ASSERT_TRUE(sandbox.StartService().ok());
    const uintmax_t before = fs::file_size(logFile);
    crossSiteStart = before;
    const std::string outBefore = sandbox.service().Stdout();
    const auto start = Clock::now();
    for (int i = 0; i < f.count; ++i) {
      auto res = client.Post(f.path, f.headers, f.body(i), formType);
      ASSERT_TRUE(res) << i;
      ASSERT_EQ(res->status, f.status) << i;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uintmax_t grown = fs::file_size(logFile) - before;
    // However each request differs, the flood costs the log about 4 KiB
    // a second, after the few dozen lines that a quiet log lets through at
    // once.
    EXPECT_LE(grown, 16 * 1024 + (seconds + 2) * 4 * 1024)
        << grown << " bytes in " << seconds << " s";
    const std::string log = ReadFile(logFile).substr(before);
    for (const auto& [marker, kind] : f.markers) {
      Written w = CountLines(log, marker, kind);
      EXPECT_GE(w.lines, 1) << marker;
      // The same request again and again: a line a second.
      if (f.identical) {
        EXPECT_LE(w.lines, seconds + 2) << marker;
      }
      Written shown = CountLines(sandbox.service().Stdout().substr(outBefore.size()), marker, kind);
      EXPECT_EQ(shown.lines, w.lines) << "standard output, " << marker;
    }
    // Standard output still has its line for every request; each is
    // written once its answer has gone out.
    const std::string status = absl::StrFormat("| %3d |", f.status);
    const std::string path = std::string("POST    \"") + f.path + "\"";
    auto requestLines = [&] {
      const std::string out = sandbox.service().Stdout().substr(outBefore.size());
      int n = 0;
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        n += line.find(status) != std::string::npos && line.find(path) != std::string::npos;
      }
      return n;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (requestLines() < f.count && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(requestLines(), f.count);
    // The lines of requests that change something all get in still.
    ASSERT_EQ(post("/mount", "alice", "calendar"), 302);
    ASSERT_EQ(post("/unmount", "alice", "calendar"), 302);
    const std::string after = ReadFile(logFile).substr(before);
    EXPECT_NE(after.find("AUDIT: User [alice] requested MOUNT for DeployID [calendar]"),
              std::string::npos);
    EXPECT_NE(after.find("AUDIT: User [alice] requested UNMOUNT for DeployID [calendar]"),
              std::string::npos);
  }
  // The stop writes every count not yet written: of the last flood, the
  // cross-site one, every request is a line or counted.
  ASSERT_EQ(sandbox.StopService(), 0);
  const Flood& crossSite = floods[std::size(floods) - 1];
  for (const std::string& text :
       {ReadFile(logFile).substr(crossSiteStart), sandbox.service().Stdout()}) {
    Written w = CountLines(text, crossSite.markers[0].first, crossSite.markers[0].second);
    EXPECT_EQ(w.lines + w.leftOut, crossSite.count);
  }
}

// Lines in `text` in which another line begins part way, as when a line
// is appended to one that a full disk cut.
std::vector<std::string> JoinedLines(const std::string& text) {
  static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cc:\d+: )");
  std::vector<std::string> joined;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.size() > 1 && std::regex_search(line.cbegin() + 1, line.cend(), m, kStamp)) {
      joined.push_back(line);
    }
  }
  return joined;
}

TEST(E2eServiceLog, AFullLogDiskHoldsUpNoRequestAndCutsNoLaterLine) {
  MakeSource("photos");
  fs::create_directories(logDir);
  ASSERT_EQ(mount("tmpfs", logDir.c_str(), "tmpfs", 0, "size=64k"), 0);
  ServiceSandbox sandbox(FixtureListing({"photos"}));
  ASSERT_TRUE(sandbox.StartService().ok());
  httplib::Client client("127.0.0.1", 8080);
  client.set_follow_location(false);
  auto shareAndUnshare = [&] {
    for (const char* path : {"/mount", "/unmount"}) {
      auto res = client.Post(path, {{"X-HC-User-ID", "alice"}}, "deployid=photos", formType);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 302) << path;
    }
  };

  // The disk fills up; the log file keeps what room its last block has.
  {
    std::ofstream filler(logDir + "/filler");
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  // Shares and unshares until the log file's last block is full too, and
  // a line has been cut; each is answered and done all the same.
  uintmax_t size = 0;
  for (int round = 0; round < 40 && size != fs::file_size(logFile); ++round) {
    size = fs::file_size(logFile);
    shareAndUnshare();
  }
  EXPECT_EQ(fs::file_size(logFile) % 4096, 0u);
  EXPECT_NE(sandbox.service().Stdout().find("requested UNMOUNT"), std::string::npos);
  auto page = client.Get("/", {{"X-HC-User-ID", "alice"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // Room again: the next lines are whole and begin lines of their own.
  fs::remove(logDir + "/filler");
  auto res = client.Post("/mount", {{"X-HC-User-ID", "zoe"}}, "deployid=photos", formType);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  const std::string log = ReadFile(logFile);
  EXPECT_EQ(JoinedLines(log), std::vector<std::string>{});
  std::smatch m;
  EXPECT_TRUE(std::regex_search(
      log, m,
      std::regex(
          R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} handlers\.cc:\d+: AUDIT: User \[zoe\] requested MOUNT for DeployID \[photos\]\n)")))
      << log.substr(log.size() > 600 ? log.size() - 600 : 0);
  EXPECT_EQ(MountsUnder(homesRoot), ExpectedMounts({{"photos", "zoe"}}));
  EXPECT_EQ(sandbox.StopService(), 0);
}

}  // namespace
}  // namespace korvadel_test

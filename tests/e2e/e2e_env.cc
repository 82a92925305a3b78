#include "tests/e2e/e2e_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "absl/strings/ascii.h"
#include "tests/support/mount_view.h"
#include "tests/support/service_process.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {

namespace fs = std::filesystem;

void MakeSource(const std::string& deployid) {
  WriteFile(appDataRoot + "/" + deployid + "/data", deployid);
}

std::string FixtureListing(const std::vector<std::string>& deployids) {
  nlohmann::json apps = nlohmann::json::array();
  for (const std::string& id : deployids) {
    apps.push_back({{"appid", "org.example." + id}, {"deploy_id", id}, {"title", id}});
  }
  return nlohmann::json{{"default", apps}}.dump();
}

absl::StatusOr<Shares> ReadShareState() {
  if (!fs::exists(stateFile)) return Shares{};
  const std::string text = ReadFile(stateFile);
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return absl::DataLossError("state file is not JSON: " + text);
  if (!doc.is_object()) return absl::DataLossError("state file is no object: " + text);
  Shares shares;
  for (const auto& [deployid, uid] : doc.items()) {
    if (!uid.is_string()) {
      return absl::DataLossError("state file member " + deployid + " is no string: " + text);
    }
    shares[deployid] = uid.get<std::string>();
  }
  return shares;
}

std::map<std::string, int> MountsUnder(const std::string& prefix) {
  std::map<std::string, int> mounts;
  for (const std::string& point : FileManagerView().MountPointsUnder(prefix + "/")) {
    // The homes mount itself is the platform's.
    if (point != homesRoot) ++mounts[point];
  }
  return mounts;
}

std::map<std::string, int> ExpectedMounts(const Shares& shares) {
  std::map<std::string, int> mounts;
  for (const auto& [deployid, uid] : shares) mounts[TargetPath(uid, deployid)] = 1;
  return mounts;
}

std::set<std::string> DeployIDsIn(const std::string& page, const std::string& id) {
  const std::string marker = "name=\"deployid\" value=\"";
  size_t begin = page.find("id=\"" + id + "\"");
  if (begin == std::string::npos) return {};
  size_t end = page.find("</section>", begin);
  std::set<std::string> ids;
  for (size_t at = page.find(marker, begin); at < end; at = page.find(marker, at)) {
    at += marker.size();
    ids.insert(page.substr(at, page.find('"', at) - at));
  }
  return ids;
}

std::set<std::string> Tree(const std::string& root) {
  std::map<std::string, int> mounts = MountsUnder(root);
  std::set<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string path = it->path().string();
    paths.insert(path);
    if (mounts.count(path)) it.disable_recursion_pending();
  }
  return paths;
}

int ConnectToService() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// True once `answer` holds a whole response: the header block and as many
// body bytes as its Content-Length names. A server may keep the connection
// open after an error, so the end of the answer cannot wait for the close.
bool AnswerComplete(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = answer.substr(0, end);
  absl::AsciiStrToLower(&head);
  size_t length = 0;
  if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
  }
  return answer.size() >= end + 4 + length;
}

}  // namespace

std::string RawExchange(const std::string& request, std::chrono::milliseconds timeout) {
  int fd = ConnectToService();
  if (fd < 0) return "";
  // The request goes out a piece at a time and no more once the answer has
  // begun: a server that answers early (a body too large) closes the
  // connection, and bytes sent on after its close would reset it and could
  // take the answer with them.
  constexpr size_t kPiece = 1024;
  size_t sent = 0;
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const bool sending = answer.empty() && sent < request.size();
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      if (AnswerComplete(answer)) break;
    } else if (sending && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, request.data() + sent, std::min(kPiece, request.size() - sent),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      // A server that has hung up may still have answered: read on.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = request.size();
      if (n > 0) sent += static_cast<size_t>(n);
    }
  }
  close(fd);
  return answer;
}

int RawStatus(const std::string& answer) {
  // "HTTP/1.1 200 OK"
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

}  // namespace korvadel_test

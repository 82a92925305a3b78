// The real korvadel binary from start to stop, each case in its own sandbox
// (a tmpfs over /tovapp and a private network with port 8080 free).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

// "YYYY/MM/DD HH:MM:SS file.cc:LINE: message"
const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cc:\d+: .*)");

std::unique_ptr<ChildProcess> StartService() {
  auto child = ChildProcess::StartKorvadel();
  EXPECT_TRUE(child.ok()) << child.status();
  return child.ok() ? std::move(*child) : nullptr;
}

// Each case gets the platform's certificates and a gateway; the service is
// started by the case itself, since several of them never get to serve.
class Lifecycle : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform_.StartGateway().ok()); }
  ServiceSandbox platform_{R"({"default": []})"};
};

TEST_F(Lifecycle, FreshInstallLogsToBothDestinationsServesAndStopsOnSigterm) {
  ASSERT_FALSE(std::filesystem::exists(dataDir));
  umask(022);  // the service inherits it
  auto service = StartService();
  ASSERT_TRUE(service->WaitForPort(8080)) << service->Stderr();
  EXPECT_TRUE(std::filesystem::is_directory(logDir));
  // Directories 0755 and the log file 0666, less the umask (022 here).
  for (auto [path, mode] : {std::pair{dataDir, 0755}, {logDir, 0755}, {logFile, 0644}}) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << path;
  }

  httplib::Client client("127.0.0.1", 8080);
  auto res = client.Get("/no-such-page");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // The request line is written once the answer has gone out, so it may
  // trail the answer a little; a stop before it would cut it off.
  EXPECT_TRUE(service->WaitForStdout("/no-such-page"));

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);

  std::string log = ReadFile(logFile);
  std::string out = service->Stdout();
  for (const char* message :
       {"Server starting on :8080", "Received termination signal. Cleaning up mounts..."}) {
    EXPECT_NE(log.find(message), std::string::npos) << message;
    EXPECT_NE(out.find(message), std::string::npos) << message;
  }
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
  }
  // The request line goes to standard output only.
  EXPECT_NE(out.find("/no-such-page"), std::string::npos);
  EXPECT_EQ(log.find("/no-such-page"), std::string::npos);
  EXPECT_EQ(service->Stderr(), "");
}

// The platform's collector of standard output may go away; the service's
// lines then get nowhere there, and it goes on serving.
TEST_F(Lifecycle, AStandardOutputWhoseReaderHasGoneEndsNothing) {
  // The service writes into a pipe whose reader exits at once; the shell
  // notes the service's ID and, once it has ended, its exit status.
  auto shell = ChildProcess::Start(
      {"/bin/sh", "-c",
       "{ \"$0\" & echo $! > /tovapp/dev/pid; wait $!; echo $? > /tovapp/dev/status; } | true",
       KORVADEL_BINARY});
  ASSERT_TRUE(shell.ok());
  std::string pid;
  for (int i = 0; i < 500 && pid.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    pid = ReadFile("/tovapp/dev/pid");
  }
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE((*shell)->WaitForPort(8080)) << "exit status " << ReadFile("/tovapp/dev/status");
  httplib::Client client("127.0.0.1", 8080);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/no-such-page");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 404);
  }
  EXPECT_NE(ReadFile(logFile).find("Server starting on :8080"), std::string::npos);
  kill(std::stoi(pid), SIGTERM);
  EXPECT_EQ((*shell)->Wait(), 0);
  EXPECT_EQ(ReadFile("/tovapp/dev/status"), "0\n");
}

TEST_F(Lifecycle, ExistingLogFileGrows) {
  WriteFile(logFile, "earlier line\n");
  auto service = StartService();
  ASSERT_TRUE(service->WaitForPort(8080));
  service->Signal(SIGINT);
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_EQ(ReadFile(logFile).rfind("earlier line\n", 0), 0u);
}

TEST_F(Lifecycle, UnopenableLogFileExitsOneWithTheMessageOnStandardErrorOnly) {
  std::filesystem::create_directories(logFile);  // a directory in its place
  auto service = StartService();
  EXPECT_EQ(service->Wait(), 1);
  EXPECT_NE(service->Stderr().find("Failed to open log file: "), std::string::npos)
      << service->Stderr();
  EXPECT_EQ(service->Stdout(), "");
}

TEST_F(Lifecycle, PortTakenIsFatalAndLeavesNothingMounted) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(sock, 1), 0);
  WriteFile(appDataRoot + "/photos/data", "photos");
  WriteFile(stateFile, "{\"photos\": \"alice\"}");

  auto service = StartService();
  EXPECT_EQ(service->Wait(), 1);
  close(sock);
  std::string log = ReadFile(logFile);
  size_t start = log.find("Server starting on :8080");
  ASSERT_NE(start, std::string::npos) << log;
  EXPECT_NE(log.find("Failed to serve HTTP: listen on :8080: Address already in use", start),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile("/proc/self/mountinfo").find(homesRoot + "/alice"), std::string::npos);
  EXPECT_EQ(ReadFile(stateFile), "{\"photos\": \"alice\"}");
}

TEST_F(Lifecycle, UndecodableStateFileIsKeptAsideWithAWarningAndServes) {
  WriteFile(stateFile, "{not json");
  auto service = StartService();
  ASSERT_TRUE(service->WaitForPort(8080));
  std::smatch kept;
  const std::string log = ReadFile(logFile);
  ASSERT_TRUE(std::regex_search(
      log, kept,
      std::regex(
          "Warning: Failed to initialize storage: /tovapp/var/share_state\\.json: "
          "[^\n]*; kept it as (/tovapp/var/share_state\\.json\\.broken-[0-9]{8}-[0-9]{6})\n")))
      << log;
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_EQ(ReadFile(kept[1]), "{not json");
  EXPECT_FALSE(std::filesystem::exists(stateFile));
}

TEST_F(Lifecycle, SecondSignalDuringCleanUpChangesNothing) {
  // An umount found first in PATH that holds the clean-up open until the
  // test lets it go, after the second signal has been sent.
  WriteScript("/tovapp/dev/slow-bin/umount",
              "#!/bin/sh\ntouch /tovapp/dev/umount-started\n"
              "while [ ! -e /tovapp/dev/umount-go ]; do sleep 0.01; done\n"
              "exec /bin/umount \"$@\"\n");
  std::filesystem::create_directories(appDataRoot + "/app");
  WriteFile(stateFile, "{\n  \"app\": \"u\"\n}");
  auto child =
      ChildProcess::StartKorvadel({"PATH=/tovapp/dev/slow-bin:" + std::string(getenv("PATH"))});
  ASSERT_TRUE(child.ok());
  auto& service = *child;
  ASSERT_TRUE(service->WaitForPort(8080)) << service->Stdout();
  ASSERT_NE(ReadFile(logFile).find("Restored mount for app (uid: u)"), std::string::npos);

  service->Signal(SIGTERM);
  for (int i = 0; i < 500 && !std::filesystem::exists("/tovapp/dev/umount-started"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists("/tovapp/dev/umount-started"));
  // Pending once sent: the stop thread is the only one that takes them, and
  // it is busy in the clean-up.
  service->Signal(SIGINT);
  service->Signal(SIGTERM);
  WriteFile("/tovapp/dev/umount-go", "");
  EXPECT_EQ(service->Wait(), 0);
  std::string log = ReadFile(logFile);
  EXPECT_NE(log.find("Unmounted app\n"), std::string::npos) << log;
  size_t first = log.find("Received termination signal");
  EXPECT_EQ(log.find("Received termination signal", first + 1), std::string::npos) << log;
  EXPECT_EQ(ReadFile(stateFile), "{\n  \"app\": \"u\"\n}");
}

TEST(LifecycleWithoutGateway, StopWhileWaitingForTheGatewayExitsZeroAndUnmountsNothing) {
  ASSERT_TRUE(MakeCertificates().ok());
  WriteFile(stateFile, "{\n  \"app\": \"u\"\n}");
  // A gateway socket that takes connections and never answers: start-up
  // is waiting in the dial once one comes in.
  std::filesystem::create_directories(std::filesystem::path(gatewaySocket).parent_path());
  int gateway = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(gateway, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, gatewaySocket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(gateway, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(gateway, 8), 0);
  auto service = StartService();
  pollfd dialled{gateway, POLLIN, 0};
  ASSERT_EQ(poll(&dialled, 1, 20000), 1) << "the service never dialled the gateway";
  int held = accept(gateway, nullptr, nullptr);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(service->Running()) << service->Stdout();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  std::string log = ReadFile(logFile);
  EXPECT_NE(log.find("Received termination signal. Cleaning up mounts..."), std::string::npos);
  EXPECT_EQ(log.find("Unmounted"), std::string::npos) << log;
  EXPECT_EQ(log.find("Server starting"), std::string::npos) << log;
  close(held);
  close(gateway);
}

TEST(LifecycleWithoutGateway, BadCertificatesAreFatal) {
  // No certificate files at all: the key pair cannot be loaded, whatever
  // address the gateway would be reached at.
  for (const char* address : {"", "127.0.0.1:9"}) {
    // Each row's line must be its own.
    std::filesystem::remove(logFile);
    auto child =
        ChildProcess::StartKorvadel({std::string("TOVAPP_API_GATEWAY_ADDRESS=") + address});
    ASSERT_TRUE(child.ok());
    EXPECT_EQ((*child)->Wait(), 1) << address;
    EXPECT_NE((*child)->Stdout().find("Initial Tov Api failed: "), std::string::npos)
        << (*child)->Stdout();
    EXPECT_NE(ReadFile(logFile).find("Initial Tov Api failed: "), std::string::npos);
  }
}

}  // namespace
}  // namespace korvadel_test

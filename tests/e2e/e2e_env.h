// What the end-to-end tests look at after driving the real service: the
// share state file as a strict JSON reader sees it, the bind mounts below
// the homes, the list page's two sections, the file tree under /tovapp, and
// raw HTTP for bytes that a client library refuses to send.
#ifndef KORVADEL_TESTS_E2E_E2E_ENV_H_
#define KORVADEL_TESTS_E2E_E2E_ENV_H_

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {

using Shares = std::map<std::string, std::string>;  // deploy ID -> user ID

// Makes /tovapp/run/appvar/<deployid> holding the file "data" with the ID.
void MakeSource(const std::string& deployid);

// A gateway fixture in which every user lists `deployids`, titled by their
// IDs.
std::string FixtureListing(const std::vector<std::string>& deployids);

// The share state file read by a strict JSON reader: an empty set when the
// file does not exist; an error naming the fault when it is not one JSON
// object whose values are all strings.
absl::StatusOr<Shares> ReadShareState();

// Every mount point below `prefix` as the file manager sees it (sandbox.h),
// with how many mounts it holds (2 means a mount stacked on another).
std::map<std::string, int> MountsUnder(const std::string& prefix);

// The mount points that `shares` should have: TargetPath of each member.
std::map<std::string, int> ExpectedMounts(const Shares& shares);

// The deploy IDs of the buttons in the list page's section `id`
// ("shared-section" or "available-section").
std::set<std::string> DeployIDsIn(const std::string& page, const std::string& id);

// Every path below `root`, links not followed and mount points not entered.
std::set<std::string> Tree(const std::string& root);

// Sends `request` on a new connection to 127.0.0.1:8080 and returns the
// server's answer: up to the end of its body, the connection's close, or
// `timeout`, whichever comes first.
std::string RawExchange(const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The status code of a raw answer's status line, or 0 when there is none.
int RawStatus(const std::string& answer);

// A connected TCP socket to 127.0.0.1:8080, or -1.
int ConnectToService();

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_E2E_E2E_ENV_H_

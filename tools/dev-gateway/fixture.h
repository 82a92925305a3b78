// The development gateway's fixture: which applications QueryApplication
// lists for which user, and which users get a fault instead.
//
// File format (JSON):
//   {
//     "default": [ <AppInfo>, ... ],           // for users not listed below
//     "users":   { "<uid>": [ <AppInfo>, ... ], ... },
//     "faults":  { "<uid>": <Fault>, ... }      // checked before "users"
//   }
// An <AppInfo> is the protobuf JSON form of cloud.nimbrel.apis.sys.AppInfo:
// field names as in the .proto or in lowerCamelCase, enums by name or number,
// an absent optional field stays absent ({"appid": "a", "deploy_id": "d"}).
// A <Fault> holds any of:
//   "code":     a gRPC status as its name ("PERMISSION_DENIED") or number;
//               the call fails with it and "message";
//   "answer":   "oversize" (just over 4 MiB) or "undecodable" (bytes that
//               are no QueryApplicationResponse), sent with status OK;
//   "delay_ms": how long to wait before answering.
#ifndef KORVADEL_TOOLS_DEV_GATEWAY_FIXTURE_H_
#define KORVADEL_TOOLS_DEV_GATEWAY_FIXTURE_H_

#include <grpcpp/support/status.h>

#include <chrono>
#include <map>
#include <string>

#include "absl/status/statusor.h"
#include "sys/package_manager.pb.h"

namespace devgateway {

enum class Answer { kApps, kOversize, kUndecodable };

struct Fault {
  grpc::Status status;  // OK unless "code" was given
  Answer answer = Answer::kApps;
  std::chrono::milliseconds delay{0};
};

// What the gateway does for one call.
struct Reply {
  Fault fault;
  const cloud::nimbrel::apis::sys::QueryApplicationResponse* apps = nullptr;
};

class Fixture {
 public:
  // Parses fixture text. Returns INVALID_ARGUMENT naming the offending entry
  // ("users.alice[2]: ...") for text that is not a fixture.
  static absl::StatusOr<Fixture> Parse(const std::string& json);

  // Reads and parses the file; its read error, or Parse's error prefixed by
  // the path.
  static absl::StatusOr<Fixture> Load(const std::string& path);

  // Returns the reply for `uid`: its fault if it has one (with its own list,
  // or the default list, for a fault without "code" or "answer"), else its
  // list, else the default list. The reply points into this fixture.
  Reply For(const std::string& uid) const;

 private:
  cloud::nimbrel::apis::sys::QueryApplicationResponse default_apps_;
  std::map<std::string, cloud::nimbrel::apis::sys::QueryApplicationResponse> users_;
  std::map<std::string, Fault> faults_;
};

}  // namespace devgateway

#endif  // KORVADEL_TOOLS_DEV_GATEWAY_FIXTURE_H_

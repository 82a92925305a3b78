/*
 * Turns fixture JSON into per-user lookup tables and answers lookups from them. Parse walks the
 * top-level sections, sending each application list to ParseApps and each fault entry to
 * ParseFault, which uses ParseCode for its status. The first error stops parsing and names the
 * entry by the `where` path built up along the way. Load adds the file read, and For only reads
 * the finished tables.
 */
#include "tools/dev-gateway/fixture.h"

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "share/base/file_io.h"

namespace devgateway {
namespace {

using cloud::nimbrel::apis::sys::QueryApplicationResponse;
using nlohmann::json;

// Each element is converted separately from its re-serialized JSON, so a failure can name its
// index, e.g. "default[2]: ..."; an empty list gives an empty response.
absl::StatusOr<QueryApplicationResponse> ParseApps(const json& list, const std::string& where) {
  if (!list.is_array()) {
    return absl::InvalidArgumentError(where + ": not a list of applications");
  }
  QueryApplicationResponse apps;
  for (size_t i = 0; i < list.size(); ++i) {
    auto status = google::protobuf::util::JsonStringToMessage(list[i].dump(), apps.add_info_list());
    if (!status.ok()) {
      return absl::InvalidArgumentError(absl::StrCat(where, "[", i, "]: ", status.ToString()));
    }
  }
  return apps;
}

absl::StatusOr<grpc::StatusCode> ParseCode(const json& code, const std::string& where) {
  if (code.is_number_integer()) {
    return static_cast<grpc::StatusCode>(code.get<int>());
  }
  if (code.is_string()) {
    // The codes 0 to 16 are tried by their absl name, which is the gRPC name, e.g.
    // "PERMISSION_DENIED". An integer code is cast without this lookup.
    for (int i = 0; i <= 16; ++i) {
      if (absl::StatusCodeToString(static_cast<absl::StatusCode>(i)) == code.get<std::string>()) {
        return static_cast<grpc::StatusCode>(i);
      }
    }
  }
  return absl::InvalidArgumentError(where +
                                    ".code: not a gRPC status name or number: " + code.dump());
}

absl::StatusOr<Fault> ParseFault(const json& entry, const std::string& where) {
  if (!entry.is_object()) {
    return absl::InvalidArgumentError(where + ": not an object");
  }
  Fault fault;
  // Any key not handled below is an error. That includes an "answer" other than the two names, and
  // a "delay_ms" that is negative or not an integer.
  for (const auto& [key, value] : entry.items()) {
    if (key == "code") {
      auto code = ParseCode(value, where);
      if (!code.ok()) return code.status();
      // The message is read here rather than under its own key, so it is used only when "code" is
      // present; when absent it is empty.
      fault.status = grpc::Status(*code, entry.value("message", ""));
    } else if (key == "message") {
      // Read together with "code".
    } else if (key == "answer" && value == "oversize") {
      fault.answer = Answer::kOversize;
    } else if (key == "answer" && value == "undecodable") {
      fault.answer = Answer::kUndecodable;
    } else if (key == "delay_ms" && value.is_number_unsigned()) {
      fault.delay = std::chrono::milliseconds(value.get<int64_t>());
    } else {
      return absl::InvalidArgumentError(
          absl::StrCat(where, ": unknown setting ", key, " = ", value.dump()));
    }
  }
  return fault;
}

}  // namespace

absl::StatusOr<Fixture> Fixture::Parse(const std::string& text) {
  json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) {
    return absl::InvalidArgumentError("not a JSON object");
  }
  Fixture fixture;
  // A section left out keeps its empty default. A "users" or "faults" value that is not an object
  // is reported as malformed.
  for (const auto& [key, value] : root.items()) {
    if (key == "default") {
      auto apps = ParseApps(value, "default");
      if (!apps.ok()) return apps.status();
      fixture.default_apps_ = *std::move(apps);
    } else if (key == "users" && value.is_object()) {
      for (const auto& [uid, list] : value.items()) {
        auto apps = ParseApps(list, "users." + uid);
        if (!apps.ok()) return apps.status();
        fixture.users_[uid] = *std::move(apps);
      }
    } else if (key == "faults" && value.is_object()) {
      for (const auto& [uid, entry] : value.items()) {
        auto fault = ParseFault(entry, "faults." + uid);
        if (!fault.ok()) return fault.status();
        fixture.faults_[uid] = *std::move(fault);
      }
    } else {
      return absl::InvalidArgumentError("unknown or malformed section " + key);
    }
  }
  return fixture;
}

absl::StatusOr<Fixture> Fixture::Load(const std::string& path) {
  absl::StatusOr<std::string> text = korvadel::readWholeFile(path);
  if (!text.ok()) return text.status();
  auto fixture = Parse(*text);
  if (!fixture.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("fixture ", path, ": ", fixture.status().message()));
  }
  return fixture;
}

// The list is a pointer into users_ or default_apps_, so the Reply is valid only while this
// Fixture lives. A uid with no fault gets a default Fault: OK status, no delay, and the apps
// answer.
Reply Fixture::For(const std::string& uid) const {
  Reply reply;
  auto user = users_.find(uid);
  reply.apps = user != users_.end() ? &user->second : &default_apps_;
  if (auto fault = faults_.find(uid); fault != faults_.end()) {
    reply.fault = fault->second;
  }
  return reply;
}

}  // namespace devgateway

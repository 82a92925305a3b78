// Reading PEM certificate and key files with OpenSSL, for the gateway's TLS
// credentials. Internal to the SDK.
#ifndef KORVADEL_TOV_SDK_PEM_H_
#define KORVADEL_TOV_SDK_PEM_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace tov::internal {

// One block of a PEM file: its type ("CERTIFICATE", "PRIVATE KEY", ...) and
// its decoded bytes.
struct PemBlock {
  std::string type;
  std::string der;
};

// Returns the whole content of the file at `path`, or the error of opening
// or reading it (code from errno, text "open <path>: <reason>").
absl::StatusOr<std::string> ReadWholeFile(absl::string_view path);

// Returns the PEM blocks of `text` in order; text between blocks is skipped.
// A block that OpenSSL cannot decode ends the list.
std::vector<PemBlock> DecodePemBlocks(absl::string_view text);

// Returns the PEM text of one block.
std::string EncodePem(const PemBlock& block);

// Returns true if `der` is an X.509 certificate that OpenSSL can parse.
bool IsParsableCertificate(absl::string_view der);

// A certificate chain and the private key of its first certificate, as PEM
// text ready for gRPC's TLS credentials.
struct KeyPair {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

// Loads the certificate file (one or more certificates, the application's
// own first) and the key file, and checks that the key belongs to the first
// certificate. Returns the pair, or: the error of reading either file
// unchanged; INVALID_ARGUMENT if the certificate file holds no certificate,
// the first one does not parse, the key file holds no private key that
// parses, or the key does not match.
absl::StatusOr<KeyPair> LoadKeyPair(absl::string_view cert_path, absl::string_view key_path);

}  // namespace tov::internal

#endif  // KORVADEL_TOV_SDK_PEM_H_

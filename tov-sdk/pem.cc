/*
 * Turns the application's PEM certificate and key files into the PEM text that gRPC's TLS options
 * take, using OpenSSL. ReadWholeFile supplies the bytes, DecodePemBlocks splits them into typed
 * DER blocks, EncodePem writes back only the blocks kept, and LoadKeyPair ties these together.
 * Each OpenSSL object lives in a unique_ptr, so every return frees it.
 */
#include "tov-sdk/pem.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace tov::internal {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

X509Ptr ParseCertificate(absl::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // A failed parse leaves entries on OpenSSL's per-thread error queue; clearing it keeps them from
  // being reported by a later, unrelated OpenSSL call on this thread.
  ERR_clear_error();
  return cert;
}

PkeyPtr ParsePrivateKey(absl::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_AutoPrivateKey works out the key's algorithm from the DER itself, so both traditional and
  // PKCS#8 encodings parse here.
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return key;
}

std::string KeyToPem(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, len);
}

}  // namespace

absl::StatusOr<std::string> ReadWholeFile(absl::string_view path) {
  std::string p(path);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open " + p);
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // Zero bytes means end of file, so an empty file yields an empty string, not an error.
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing the load.
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return absl::ErrnoToStatus(err, "read " + p);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

std::vector<PemBlock> DecodePemBlocks(absl::string_view text) {
  std::vector<PemBlock> blocks;
  BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Returns 1 for each block read; at the end of the text, or at a block it cannot decode, it
    // fails and the loop ends, leaving errors that the clear below discards.
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    // The block's header lines are dropped; only its type and decoded bytes are kept.
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return blocks;
}

std::string EncodePem(const PemBlock& block) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio(out.get(), block.type.c_str(), "",
                reinterpret_cast<const unsigned char*>(block.der.data()),
                static_cast<long>(block.der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, len);
}

bool IsParsableCertificate(absl::string_view der) { return ParseCertificate(der) != nullptr; }

absl::StatusOr<KeyPair> LoadKeyPair(absl::string_view cert_path, absl::string_view key_path) {
  absl::StatusOr<std::string> cert_text = ReadWholeFile(cert_path);
  if (!cert_text.ok()) return cert_text.status();
  absl::StatusOr<std::string> key_text = ReadWholeFile(key_path);
  if (!key_text.ok()) return key_text.status();

  KeyPair pair;
  X509Ptr leaf;
  // Every CERTIFICATE block joins the chain, but only the first is parsed. For a file holding a
  // leaf, an intermediate and a key block, the chain is the leaf then the intermediate, and the
  // key block is skipped.
  for (const PemBlock& block : DecodePemBlocks(*cert_text)) {
    if (block.type != "CERTIFICATE") continue;
    if (leaf == nullptr) {
      leaf = ParseCertificate(block.der);
      if (leaf == nullptr) {
        return absl::InvalidArgumentError(
            absl::StrCat("tls: failed to parse the first certificate of ", cert_path));
      }
    }
    pair.cert_chain_pem += EncodePem(block);
  }
  if (leaf == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("tls: failed to find any PEM certificate in ", cert_path));
  }

  PkeyPtr key;
  for (const PemBlock& block : DecodePemBlocks(*key_text)) {
    // Matches the generic type and typed ones such as "RSA PRIVATE KEY"; the first matching block
    // decides, and later key blocks are ignored.
    if (block.type == "PRIVATE KEY" || absl::EndsWith(block.type, " PRIVATE KEY")) {
      key = ParsePrivateKey(block.der);
      if (key == nullptr) {
        return absl::InvalidArgumentError(
            absl::StrCat("tls: failed to parse the private key in ", key_path));
      }
      break;
    }
  }
  if (key == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("tls: failed to find any PEM private key in ", key_path));
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return absl::InvalidArgumentError(
        absl::StrCat("tls: private key in ", key_path,
                     " does not match public key of the certificate in ", cert_path));
  }
  pair.private_key_pem = KeyToPem(key.get());
  return pair;
}

}  // namespace tov::internal

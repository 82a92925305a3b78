// An owned file descriptor that is closed exactly once, when its owner goes.
#ifndef KORVADEL_SHARE_BASE_UNIQUE_FD_H_
#define KORVADEL_SHARE_BASE_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace korvadel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // -1 when nothing is held.
  int get() const { return fd_; }

  // Closes what is held and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_UNIQUE_FD_H_

#pragma once
// A loopback port where something takes every connection and never says a word: a hung or still starting
// program on the port a client expects its service on. The connections stay open until the listener goes.
//
//   testing::SilentListener silent;
//   ... point the client at silent.url() ...
//   EXPECT_GE(silent.accepted(), 1u);
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::testing {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const;
  // "{scheme}://127.0.0.1:{port}"
  std::string url(std::string_view scheme = "http") const;
  // Connections taken so far.
  std::size_t accepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::testing

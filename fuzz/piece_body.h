// A body for the fuzz targets: it hands its bytes out in pieces of sizes chosen by a seed, copied
// (Read) or in place (ReadView). A piece read in place lives in fresh memory that is freed at the
// next read, so a reader that keeps a view past its validity is a use-after-free that the address
// sanitizer reports.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace kelpwing::fuzz {

class PieceBody : public net::Body {
 public:
  PieceBody(std::string_view data, unsigned seed, bool views)
      : data_(data), seed_(seed | 1), views_(views) {}
  base::Result<size_t> Read(char* buf, size_t cap) override {
    const size_t n = std::min(next(), cap);
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  void Close() override { data_ = {}; }
  bool CanView() const override { return views_; }
  base::Result<std::string_view> ReadView() override {
    const size_t n = next();
    piece_ = std::make_unique<std::string>(data_.substr(0, n));  // the last piece is freed
    data_.remove_prefix(n);
    return std::string_view(*piece_);
  }

 private:
  size_t next() {
    seed_ = seed_ * 1103515245u + 12345u;
    const size_t sizes[] = {1, 2, 3, 7, 16, 64, 255, 4096};
    return std::min(data_.size(), sizes[(seed_ >> 16) % 8]);
  }
  std::string_view data_;
  unsigned seed_;
  bool views_;
  std::unique_ptr<std::string> piece_;
};

}  // namespace kelpwing::fuzz

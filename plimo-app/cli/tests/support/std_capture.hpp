#pragma once
// Captures what code writes to std::cout and std::cerr while it lives (the stream buffers are
// swapped, so only writes through the C++ streams are seen).
#include <iostream>
#include <sstream>
#include <string>

namespace plimo::app::test {

class StdCapture {
 public:
  StdCapture() : old_out_(std::cout.rdbuf(out_.rdbuf())), old_err_(std::cerr.rdbuf(err_.rdbuf())) {}
  ~StdCapture() {
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
  }
  StdCapture(const StdCapture&) = delete;
  StdCapture& operator=(const StdCapture&) = delete;

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_;
  std::ostringstream err_;
  std::streambuf* old_out_;
  std::streambuf* old_err_;
};

}  // namespace plimo::app::test

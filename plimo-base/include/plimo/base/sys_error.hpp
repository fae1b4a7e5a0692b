#pragma once
// A failed system call: errno and its description. The one error type for operating-system
// failures that are not file-system errors (those travel as std::error_code).
#include <string>

namespace plimo::base {

struct SysError {
  int code = 0;
  std::string message;

  bool access_denied() const;
  bool address_in_use() const;
  bool timed_out() const;  // receive time-out or would-block
};

SysError last_sys_error();
SysError sys_error(int code);

}  // namespace plimo::base

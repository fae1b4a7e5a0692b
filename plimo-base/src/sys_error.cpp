/*
 * Wraps errno codes in SysError values with their strerror text, and answers questions such as
 * "access denied" that cover several codes.
 */
#include "plimo/base/sys_error.hpp"

#include <cerrno>
#include <cstring>

namespace plimo::base {

bool SysError::access_denied() const { return code == EACCES || code == EPERM; }
bool SysError::address_in_use() const { return code == EADDRINUSE; }
bool SysError::timed_out() const { return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT; }

SysError sys_error(int code) { return SysError{code, std::strerror(code)}; }
SysError last_sys_error() { return sys_error(errno); }

}  // namespace plimo::base

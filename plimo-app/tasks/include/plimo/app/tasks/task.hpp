#pragma once
// What a face of the program gives back to the program's main function.
#include <string>
#include <vector>

#include "plimo/base/result.hpp"

namespace plimo::app {

// A face's failure: its text and the chain of its causes, outermost first.
struct TaskError {
  std::string text;
  std::vector<std::string> causes;
};
using TaskResult = base::Status<TaskError>;

}  // namespace plimo::app

// The one error type of the program; creating one logs its message.
#pragma once

#include <stdexcept>
#include <string>

namespace tamrik {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message);
};

}  // namespace tamrik

/*
 * The base stores the message before the same text is logged.
 */
#include "utils/exception.h"

#include "utils/logging.h"

namespace tamrik {

Exception::Exception(const std::string& message) : std::runtime_error(message) {
  LOGFILE << "Exception: " << message;
}

}  // namespace tamrik

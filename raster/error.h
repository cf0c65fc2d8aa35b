#pragma once
// Errors raised by the engine. The message is the text a user sees.
#include <stdexcept>
#include <string>

namespace hilvan {

// A failure inside a command (file input/output, number conversion, range, memory). The
// desktop program shows the text in a message box titled "Hilvan"; the command line prints it.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file the reader refuses after looking at it (wrong data type, not a Surfer file). The
// dialog half shows the message itself and hands back "error" instead of a file name.
// Nothing in the grid or the project state has been changed when this is thrown.
class Rejection : public Error {
 public:
  using Error::Error;
};

}  // namespace hilvan

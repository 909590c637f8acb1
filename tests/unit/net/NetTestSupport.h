// Helpers of the network inventory's tests: commands run without a shell, and a
// scratch network namespace.
#pragma once

#include <string>
#include <vector>

namespace NetTest {

// Runs the words as a command (no shell, looked up in PATH); returns its exit
// status, or -1 when it could not be started or did not exit normally. Its
// standard output goes to *output when given.
int Run(const std::vector<std::string>& words, std::string* output = nullptr);

// True when the process may create network namespaces and links.
bool CanManageNetwork();

// Moves the calling thread into a new, empty network namespace for the life
// of the object and back on destruction. Commands run from this thread while
// it lives see the new namespace. ok() is false when it could not be made.
class CScratchNetns {
 public:
  CScratchNetns();
  ~CScratchNetns();
  CScratchNetns(const CScratchNetns&) = delete;
  CScratchNetns& operator=(const CScratchNetns&) = delete;
  bool ok() const { return mOk; }

 private:
  int mOriginal = -1;
  bool mOk = false;
};

}  // namespace NetTest

// The one error type every fallible operation throws.
//
// An Error is a chain of short lines, outermost first: the top message names
// the step that failed ("writing /x/settings.json"), the lines after it are its
// causes down to the library or OS message. Typed failures that callers must
// tell apart derive from Error, so context can be pushed onto them on the way
// up (catch by reference, push_context, `throw;`) without losing their type.
#pragma once
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillfen {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string message);
  // chain[0] is the outermost line. An empty chain becomes one empty line.
  explicit Error(std::vector<std::string> chain);
  Error(std::string context, const std::exception& cause);

  // Adds an outer line: the new line becomes the top message.
  void push_context(std::string context);

  // The outermost line only.
  const std::string& top() const { return chain_.front(); }
  // Every line after the top, outermost first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }

  // "outer: inner: cause".
  const char* what() const noexcept override { return joined_.c_str(); }

 private:
  void rejoin();
  std::vector<std::string> chain_;
  std::string joined_;
};

// An Error's outermost line; any other exception's whole message.
std::string top_message(const std::exception& e);

// An Error from errno: "{context}" caused by strerror(err).
Error os_error(std::string context, int err);

// Runs f; an Error escaping it gets `context` pushed, any other std::exception
// is wrapped as the cause of a new Error with that context.
template <class F>
auto with_context(const std::string& context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (Error& e) {
    e.push_context(context);
    throw;
  } catch (const std::exception& e) {
    throw Error(context, e);
  }
}

// The report printed when a command fails:
//   Error: top
//
//   Caused by:
//       only cause          (one cause)
//      0: first             (several causes, index right-aligned in 5 columns)
// Later lines of a multi-line cause are indented to the cause's column.
// Ends with a line feed.
std::string error_report(const std::vector<std::string>& chain);
std::string error_report(const std::exception& e);

}  // namespace quillfen

/*
 * Answers whether a tool is at hand: get succeeds when the cache has the name and otherwise
 * returns an error that starts with the name, which the launcher prints as it stands.
 */
#include "trampoline/fetch.h"

namespace lumbrel {

bool inIndex(const IndexPtr& index, const std::string& name) {
  // A null index counts as one without programs.
  return index && index->Programs.contains(name);
}

Result<IndexPtr> downloadIndex(const std::string&, cache&) {
  return std::unexpected(makeError("index download is not available yet"));
}

Error download(cache&, const std::string&, const std::string&,
               const std::string&) {
  return makeError("content download is not available yet");
}

Error get(cache& c, const std::string& baseURL, const std::string& name) {
  if (c.hasByName(name)) return Error();
  (void)baseURL;
  return makeError(name + ": command not found");
}

}  // namespace lumbrel

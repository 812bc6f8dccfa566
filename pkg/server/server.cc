#include "pkg/server/server.h"

namespace velmora::server {

int RunServer(int64_t, const std::vector<std::string>&) { return 0; }  // TODO

}  // namespace velmora::server

#include "pkg/message/command.h"

namespace velmora::message {

// TODO: implementation.

}  // namespace velmora::message

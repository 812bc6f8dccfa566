#include "pkg/message/command.h"

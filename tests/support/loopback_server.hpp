#pragma once
// The loopback server is shared with the stand-in provider program
// (tools/provider); the tests know it by these names.

#include "provider/loopback_server.hpp"

namespace fakes {

using provider::LoopbackServer;
using provider::Received;
using provider::Reply;
using provider::ReplyFunc;
using provider::ServeOptions;

}  // namespace fakes

#pragma once

namespace kelto::platform {

// Whether a server could listen on 127.0.0.1:`port` right now: a trial
// listener is opened (with address reuse, as servers open theirs) and
// closed at once.
bool LoopbackPortFree(int port);

// A new socket (socket(2)'s arguments) that closes when this process starts
// a program; -1 with errno set on failure.
int NewSocket(int family, int type, int protocol);

}  // namespace kelto::platform

#pragma once

namespace kelto::platform {

// Whether a server could listen on 127.0.0.1:`port` right now: a trial
// listener is opened (with address reuse, as servers open theirs) and
// closed at once.
bool LoopbackPortFree(int port);

}  // namespace kelto::platform

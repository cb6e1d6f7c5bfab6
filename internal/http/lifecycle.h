// Whether an orderly shutdown has begun: from then on the service reports itself not ready.
#pragma once

namespace api::http {

void NoteShutdownStarted();
bool ShutdownStarted();

}  // namespace api::http

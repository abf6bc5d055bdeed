/*
 * Finishes and destroys the session before signalling; a null session or absent sender is skipped.
 */
#include "live/session_handle.h"

namespace kivo::live {

void finish_live_session_thread(std::unique_ptr<LiveSessionHandle> session,
                                std::optional<LiveResultChannel::Sender> sender) {
  if (session) {
    session->finish();
    session.reset();
  }
  if (sender) sender->send();
}

}  // namespace kivo::live

#include "tickets/filter_ticket.h"

namespace drennik {

ByteString FilterTicket(const ByteString& chunk, std::int16_t, bool) { return chunk; }

}  // namespace drennik

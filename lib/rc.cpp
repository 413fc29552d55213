// Native return codes: the text table.
#include "lib/rc.h"

#include <iterator>

namespace {

const char *const vesk_rc_texts[VESK_RC_NUM] = {
    "Success",
    "Failure",
    "A message field is missing",
    "A message field has invalid type",
    "Message has unsupported \"ver\" field value",
    "Message has invalid \"session\" field value",
    "Message has invalid \"id\" field value",
    "Message has invalid \"pos\" field value",
    "Message has invalid \"time\" field value",
    "Message has invalid \"timing\" field value",
    "Message has invalid \"in_txt\" or \"out_txt\" field value",
    "Message has invalid \"in_bin\" or \"out_bin\" field value",
    "Incomplete message object line encountered",
    "Message ID is out of order",
    "Packet timestamp is out of order",
    "Message terminal type mismatch",
    "Curl handle creation failed",
    "Invalid reply received from HTTP server",
    "Incomplete message object line encountered",
};
static_assert(std::size(vesk_rc_texts) == VESK_RC_NUM);

}  // namespace

const char *vesk_rc_strerror(int rc)
{
    if (rc < 0 || rc >= VESK_RC_NUM)
        return "Unknown return code";
    return vesk_rc_texts[rc];
}

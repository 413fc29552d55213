// Native return codes of the terminal tools and their texts.
#pragma once

// The tools' own error numbers, 0 to 18; they read back through
// vesk_grc_range_native (lib/grc.h), so a native code is its own vesk_grc.
enum vesk_rc : int {
    VESK_RC_OK = 0,                           // "Success"
    VESK_RC_FAILURE = 1,                      // "Failure": the general failure
    VESK_RC_JSON_MSG_FIELD_MISSING = 2,       // a message field is missing
    VESK_RC_JSON_MSG_FIELD_INVALID_TYPE = 3,  // a message field has invalid type
    VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_VER = 4,
    VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_SESSION = 5,
    VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_ID = 6,
    VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_POS = 7,
    VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TIME = 8,
    VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TIMING = 9,
    VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_TXT = 10,
    VESK_RC_JSON_MSG_FIELD_INVALID_VALUE_BIN = 11,
    VESK_RC_FD_JSON_READER_INCOMPLETE_LINE = 12,  // the file reader
    VESK_RC_JSON_SOURCE_ID_OUT_OF_ORDER = 13,     // the message source
    VESK_RC_JSON_SOURCE_PKT_TIMESTAMP_OUT_OF_ORDER = 14,
    VESK_RC_JSON_SOURCE_TERM_MISMATCH = 15,
    VESK_RC_ES_JSON_READER_CURL_INIT_FAILED = 16,  // the Elasticsearch reader
    VESK_RC_ES_JSON_READER_REPLY_INVALID = 17,
    VESK_RC_JSON_READER_INCOMPLETE_LINE = 18,  // same text as code 12
};

// Number of native codes (they are 0 .. VESK_RC_NUM - 1).
inline constexpr int VESK_RC_NUM = 19;

// Returns the constant text of a native code, or "Unknown return code" for
// any number outside 0 .. 18. Never returns null.
const char *vesk_rc_strerror(int rc);

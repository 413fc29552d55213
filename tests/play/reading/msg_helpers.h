// Helpers of the reading tests: building log messages and describing packets as text.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <json-c/json.h>

#include "lib/json_misc.h"
#include "lib/pkt.h"

namespace vesk_test {

// A complete, valid log message as a JSON text; `members` replace or add
// members (each value a JSON text), `drop` removes members.
inline std::string message_text(const std::vector<std::pair<std::string, std::string>> &members,
                                const std::vector<std::string> &drop = {})
{
    vesk_json_ref obj(json_tokener_parse(
        R"({"ver":"2.3","host":"h","rec":"r","user":"u","term":"xterm","session":1,"id":1,)"
        R"("pos":0,"time":1700000000.250,"timing":"","in_txt":"","in_bin":[],)"
        R"("out_txt":"","out_bin":[]})"));
    for (const auto &name : drop)
        json_object_object_del(obj.get(), name.c_str());
    for (const auto &[name, value] : members) {
        json_tokener *tok = json_tokener_new();
        json_object *val =
            json_tokener_parse_ex(tok, value.c_str(), static_cast<int>(value.size()));
        if (json_tokener_get_error(tok) == json_tokener_continue)  // a bare number
            val = json_tokener_parse_ex(tok, " ", 1);
        json_tokener_free(tok);
        json_object_object_add(obj.get(), name.c_str(), val);
    }
    return json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PLAIN);
}

// Parses a JSON text into a new reference (null when it does not parse).
inline vesk_json_ref parse(const std::string &text)
{
    json_tokener *tok = json_tokener_new();
    json_object *obj = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    if (json_tokener_get_error(tok) == json_tokener_continue)
        obj = json_tokener_parse_ex(tok, " ", 1);
    json_tokener_free(tok);
    return vesk_json_ref(obj);
}

// A packet as text: "o@MS:bytes" / "i@MS:bytes" for I/O (milliseconds of
// the timestamp), "w@MS:WxH" for a window, "void".
inline std::string describe(const vesk_pkt &pkt)
{
    long long ms =
        static_cast<long long>(pkt.timestamp.tv_sec) * 1000 + pkt.timestamp.tv_nsec / 1000000;
    char head[64];
    switch (pkt.type) {
    case VESK_PKT_IO:
        snprintf(head, sizeof(head), "%c@%lld:", pkt.data.io.output ? 'o' : 'i', ms);
        return head + std::string(reinterpret_cast<const char *>(pkt.data.io.buf), pkt.data.io.len);
    case VESK_PKT_WINDOW:
        snprintf(head, sizeof(head), "w@%lld:%ux%u", ms, pkt.data.window.width,
                 pkt.data.window.height);
        return head;
    default: return "void";
    }
}

// A signal blocked, with a handler that counts it, for the life of the
// object: wait_mask is the mask before without it, for a reader's waits.
class counted_signal {
public:
    explicit counted_signal(int signum) : signum_(signum)
    {
        caught = 0;
        struct sigaction action = {};
        action.sa_handler = [](int) { caught = caught + 1; };
        sigemptyset(&action.sa_mask);
        sigaction(signum, &action, &old_action_);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signum);
        sigprocmask(SIG_BLOCK, &set, &old_mask_);
        wait_mask = old_mask_;
        sigdelset(&wait_mask, signum);
    }
    counted_signal(const counted_signal &) = delete;
    counted_signal &operator=(const counted_signal &) = delete;
    ~counted_signal()
    {
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        sigaction(signum_, &old_action_, nullptr);
    }

    static inline volatile sig_atomic_t caught = 0;  // handled so far
    sigset_t wait_mask;

private:
    int signum_;
    struct sigaction old_action_;
    sigset_t old_mask_;
};

}  // namespace vesk_test

#include "engine_calls.h"

#include <memory>
#include <string_view>

#include "channel_codes.h"
#include "numbers.h"
#include "records.h"

namespace frontend {

namespace {

// The functions a sub-code needs; an unbound one is answered like a missing
// library instead of being called.
bool bound_for(const EngineFunctions& e, uint32_t sub_code) {
    switch (sub_code) {
        case kEngineInit: return e.engine_init && e.engine_register_cb && e.download_init;
        case kEngineStart: return e.download_start != nullptr;
        default: return e.download_enable_device != nullptr;
    }
}

}  // namespace

void command_call_engine(FrontEndState& fs, const CommandToken& sub_token,
                         const CommandToken& text_token) {
    if (!fs.engine_lib || (fs.state != kStateIdle && fs.state != kStateEngine))
        return write_result(kAnswerNotLoaded);
    uint32_t sub_code = 0;
    if (parse_uint_token(sub_token, &sub_code, kLastEngineCall) != kParsed)
        return write_result(kAnswerBadArgument);
    if (!bound_for(fs.engine, sub_code)) return write_result(kAnswerNotLoaded);

    std::unique_ptr<uint8_t[]> bytes(new uint8_t[text_token.length + 1]);
    uint32_t n = hex_decode(text_token.start, text_token.length, bytes.get());
    bytes[n] = 0;
    const char* text = reinterpret_cast<const char*>(bytes.get());

    // The events that the engine sends while we are inside it are held and
    // follow the answer: the answer comes before whatever the call caused.
    {
        RecordWriter lock;
        fs.busy.store(true);
    }
    int rc;
    if (sub_code == kEngineInit) {
        if (fs.engine.engine_init() == 0) fs.engine_started = true;
        fs.engine.engine_register_cb(&on_engine_event, &fs);
        rc = fs.engine.download_init(text);
    } else if (sub_code == kEngineStart) {
        rc = fs.engine.download_start(text);
    } else {
        rc = fs.engine.download_enable_device(text);
    }
    std::string answer;
    try {
        answer = result_record(rc == 0 ? kAnswerDone : kAnswerFailed);
    } catch (...) {
        // Out of memory: the answer is lost; the held events still go out.
    }
    {
        RecordWriter out;
        out.write(answer);
        for (const std::string& record : fs.held) out.write(record);
        fs.held.clear();
        fs.busy.store(false);
    }
    if (rc == 0) fs.state = kStateEngine;
}

void on_engine_event(const char* json, void* context) {
    auto* fs = static_cast<FrontEndState*>(context);
    if (!json || !fs) return;
    try {
        std::string record = info_record(kTagEngineEvent, {RecordField(std::string_view(json))});
        RecordWriter out;
        if (fs->busy.load())
            fs->held.push_back(std::move(record));
        else
            out.write(record);
    } catch (...) {
        // Out of memory: this event is lost, the engine's thread carries on.
    }
    // Noted after the relay (or the holding: no unload runs inside a command
    // 6), so that an unload waiting for the stop answers after its event.
    engine_run_note(fs->run, json);
}

}  // namespace frontend

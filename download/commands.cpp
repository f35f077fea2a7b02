/*
 * Dispatches one parsed command line by its number. Most cases answer here with a result record,
 * and a number without a case answers a bad-argument error. Arguments the line lacks are passed as
 * the shared empty token, so no handler reads past count.
 */
#include "commands.h"

#include "boot_loader.h"
#include "channel_codes.h"
#include "engine_calls.h"
#include "library_binding.h"
#include "records.h"

namespace frontend {

void run_command(FrontEndState& fs, uint32_t number, const CommandToken* tokens, uint32_t count) {
    // An argument that the line does not have is an empty token.
    const CommandToken none;
    // With count 1 (the command number alone), both arguments are the empty token. tokens[0] is
    // always the number itself.
    const CommandToken& arg1 = count > 1 ? tokens[1] : none;
    const CommandToken& arg2 = count > 2 ? tokens[2] : none;
    switch (number) {
        case kCommandExit:
            // exit_between_records is declared noreturn, so the missing break cannot fall through
            // into the state case.
            exit_between_records(0);
        case kCommandState:
            write_result(kAnswerDone, {fs.state});
            break;
        case kCommandLoad:
            load_libraries(fs);
            write_result(kAnswerDone);
            break;
        case kCommandReadBlf:
            write_result(command_read_blf(fs, arg1));
            break;
        case kCommandPrepareUpload:
            write_result(command_prepare_upload(fs, arg1, arg2));
            break;
        case kCommandStartBootLoader:
            command_start_boot_loader(fs);
            break;
        case kCommandCallEngine:
            command_call_engine(fs, arg1, arg2);
            break;
        case kCommandIdle:
            fs.state = kStateIdle;
            write_result(kAnswerDone);
            break;
        case kCommandUnload:
            // The libraries go first, and only then is the state reset. Unload posts the engine's
            // stop and may wait up to 30 seconds for its closing step.
            unload_libraries(fs);
            fs.state = kStateIdle;
            write_result(kAnswerDone);
            break;
        default:
            write_error(kAnswerBadArgument);
            break;
    }
}

}  // namespace frontend

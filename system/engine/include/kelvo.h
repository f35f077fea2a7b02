/*
 * kelvo: programs firmware into devices whose boot ROM talks over a serial
 * line, many at once, and builds the release packages that programming reads.
 *
 * CALLING CONVENTION
 *
 * Fourteen C functions. Those that take a JSON text parse it on the calling
 * thread, copy what they need (the text may be freed as soon as the call
 * returns) and hand the work to the engine's own loop thread; none of them
 * blocks on the work. Their result only says whether the argument was
 * taken:
 *
 *     0   taken (or, for the functions without argument, posted);
 *    -1   the text is not JSON, a member has a type that cannot be read as
 *         documented (a text where a number or a bool is read, an object
 *         where a text is read, a negative number where an unsigned one is
 *         read), the top level is not an object where members are read, or
 *         the argument is NULL. The engine then logs
 *         "Failed to parse configuration\n" followed by the parser's or the
 *         reader's message (event 0) and does nothing else.
 *
 * A member that is missing or null reads as false, 0 or the empty text.
 * Numbers may be given where a text is read (they read as their decimal
 * text), and numbers or bools where a bool or a number is read. Texts are
 * UTF-8; file paths are used as given (relative ones against the host
 * process's current directory). Comments are allowed in the JSON.
 *
 * Every outcome arrives as an event: a JSON object handed as text to the
 * callback registered with kelvo_engine_register_cb.
 *
 * ORDER OF CALLS
 *
 *   kelvo_engine_init; kelvo_engine_register_cb;
 *   downloading:  kelvo_download_init -> event 1;
 *                 [kelvo_download_config_trainings;]
 *                 kelvo_download_start -> event 2, events 5 and 6 per port;
 *                 [kelvo_download_enable_device per device;]
 *                 kelvo_download_stop -> event 3;
 *   production:   kelvo_prodmode_start -> event 9 ... kelvo_prodmode_stop
 *                 -> event 10;
 *   releases:     kelvo_release_list_products -> event 7,
 *                 kelvo_release_generate -> event 8 (any time after init,
 *                 whatever the download state);
 *   kelvo_engine_unregister_cb; kelvo_engine_exit.
 *
 * Calls other than the callback functions made before kelvo_engine_init or
 * after kelvo_engine_exit return as usual and have no effect (no event).
 * One download or production run at a time: stop it and wait for event 3
 * (or 10) before the next init, start or exit. Send one release request at
 * a time and wait for its event: two pending ones may finish in either
 * order.
 *
 * EVENTS
 *
 * The callback runs on the engine's loop thread, one event at a time, never
 * on the thread of an exported call (it may run while that call is still
 * returning). The text is JSON written with members sorted by name and
 * three-space indentation, ending in a newline, characters outside ASCII
 * written as \uXXXX escapes; it is valid only during the callback. Every event is an object with the integer member
 * "event":
 *
 *   0  one log line:
 *        "message"       the line, ending in "\n" (a line longer than 2047
 *                        bytes comes in several); a line that a device's
 *                        download wrote starts with "<PORT> " (its port in
 *                        angle brackets); the engine's own lines about a
 *                        device name its port the same way inside the text;
 *                        error lines begin "error: " (after the port);
 *        "locationInfo"  the device's location for lines of its download,
 *                        "" for every other line.
 *      Lines keep the order in which they were written. Events 1, 2, 7, 8
 *      and 9 come after every line written before them; other events may
 *      overtake a line written just before them. The library's own output
 *      (its standard output and standard error, and the diagnostics of the
 *      zip and file-mapping libraries it uses) becomes these lines from
 *      kelvo_engine_init to kelvo_engine_exit; the host's own output is not
 *      touched.
 *   1  kelvo_download_init has finished: "commands" and "partitions" (see
 *      there); both absent when the package could not be opened.
 *   2  kelvo_download_start succeeded (the port listing follows).
 *   3  a stop of a download run has completed.
 *   4  answer to kelvo_download_get_trainings: "trainings".
 *   5  a port was added to the device table; 6 a device record changed.
 *      Both carry the whole record (see DEVICE RECORDS).
 *   7  answer to kelvo_release_list_products: "products".
 *   8  kelvo_release_generate has finished: "error" only when it failed.
 *   9  production mode has started; 10 it has stopped.
 *
 * Besides these objects the callback receives the text "null\n" (no object)
 * when a stop is posted while neither a download nor production mode runs.
 *
 * DEVICE RECORDS (events 5 and 6)
 *
 *   "path"          the port's device node ("/dev/ttyACM0"); "COM??" while
 *                   the device is OFFLINE;
 *   "vendorId", "productId"   the USB identity (integers), 0 when the port
 *                   has none;
 *   "displayName"   e.g. "Ovix Usb Boot Port (ttyACM0)"; "Unknown name" when
 *                   unknown;
 *   "locationInfo"  where the device is plugged in: the USB path ("1-1.2",
 *                   a port on a further interface of the same device
 *                   "1-1.2:1.1"), the same when the device comes back in
 *                   the same socket; "Unknown location" when the port has no
 *                   bus description (legacy UARTs, which all share it). It
 *                   is the device's identity: a port arriving at the
 *                   location of a known record takes over that record
 *                   (event 6), a new location gives a new record (event 5);
 *   "status"        "ONLINE"      present, not connected;
 *                   "CONNECTING"  enabled: the port is being opened and the
 *                                 device woken (in production mode: the
 *                                 port is open); a port that cannot be
 *                                 opened stays here, with an event 0 that
 *                                 says why, until the device comes back;
 *                   "RUNNING"     the device answered; its download runs;
 *                   "SUCCEEDED"   its download script succeeded;
 *                   "FAILED"      its download failed, or the port went
 *                                 away or the run was stopped while it ran
 *                                 (the event 0 lines with its location say
 *                                 why: a failing step logs "... FAILED
 *                                 (reason)" or "error: ...");
 *                   "OFFLINE"     the port is gone or was closed;
 *   "progress"      0 to 100, the device's progress through the package
 *                   (weighted by bytes); set to 0 when the device connects
 *                   and when its port goes away, so a device that reboots at
 *                   its end may report "SUCCEEDED" with 0;
 *   "enabled"       true once enabled (by the host or automatically); stays
 *                   true while the record exists;
 *   "order"         0 until the device is enabled, then its order (see
 *                   kelvo_download_config_trainings).
 *
 * A device is done at "SUCCEEDED" or "FAILED". A done device that goes
 * silent (it rebooted) goes back to "CONNECTING" and is programmed again
 * when its boot ROM answers; when its port goes away it becomes "OFFLINE",
 * and when a port comes back at its location it becomes "ONLINE" and, being
 * enabled, "CONNECTING" again, unless the start set "enableOnce". See
 * kelvo_download_stop for what a stop does to the devices.
 *
 * Ports: the machine's serial ports (ttys with a device behind them: USB
 * ports with their identity and strings, legacy UARTs only when hardware is
 * there), followed as they come and go. When the environment variable
 * KELVO_VIRTUAL_PORTS names a directory, only the ports described by its
 * files are listed (see the README).
 */
#ifndef KELVO_H
#define KELVO_H

#ifdef __cplusplus
extern "C" {
#endif

#define KELVO_EXPORT __attribute__((visibility("default")))

/* The event callback: `json` as described under EVENTS, `user` as given to
 * kelvo_engine_register_cb. Called on the engine's loop thread only; it must
 * not wait for an export's outcome (that arrives through this very thread). */
typedef void (*EngineEventCallback)(const char* json, void* user);

/* ---- Engine ------------------------------------------------------------ */

/* Starts the engine: its loop thread, the capture of its log lines and its
 * network stack. Returns 0, or -1 when its thread cannot be created. A
 * second call while the engine runs returns 0 and does nothing; after
 * kelvo_engine_exit it starts the engine again. No event. */
KELVO_EXPORT int kelvo_engine_init(void);

/* Ends the engine's loop thread and log capture and clears the callback.
 * Returns 0 (also when the engine does not run). It does not stop a run:
 * stop first and wait for event 3 or 10. Requests still queued are dropped
 * without their events. No event. */
KELVO_EXPORT int kelvo_engine_exit(void);

/* Registers the event callback and the pointer handed back with every
 * event; replaces the previous pair. Events sent while none is registered
 * are lost. Register before the calls whose events matter. */
KELVO_EXPORT void kelvo_engine_register_cb(EngineEventCallback cb, void* user);

/* Clears the callback; later events are lost. A call the loop thread is
 * entering at that moment may still run: clear it once the run has stopped
 * (event 3 or 10) and nothing is pending, or after kelvo_engine_exit, after
 * which no callback runs. */
KELVO_EXPORT void kelvo_engine_unregister_cb(void);

/* ---- Downloading ------------------------------------------------------- */

/* Opens a release package for the next start and reports what it holds.
 *
 *   {"path": "/abs/kv100-debug.zip"}      a package file, or
 *   {"address": N, "size": N}             a package in the host's memory
 *                                         (read when "path" is missing or
 *                                         null; size: low 32 bits). The
 *                                         memory must stay valid until the
 *                                         stop's event 3.
 *
 * Logs "initializing kelvo release package...\n"; returns 0 or -1. Then
 * "initialized kelvo release package successfully.\n" (printed in every
 * case) and event 1:
 *
 *   "commands"    the package's download script, one object per command in
 *                 order: "command" ("require", "progress", "call", "boot",
 *                 "partition", "flash", "erase", "fuse", "reboot",
 *                 "upload"), "group" (text), and as the command has them
 *                 "name", "value", "image" (package entry; null when the
 *                 command has none), "imageSize" (bytes), "partition",
 *                 "weight" (progress weight in bytes), "productionOnly",
 *                 "version-bootrom". Pass it back as the start's "commands".
 *   "partitions"  the partition table, one object per entry in table order:
 *                 "name", "type" ("group", "flash", "raw", ...), "start",
 *                 "size", "vstart", "vsize" (unsigned 32-bit; vstart
 *                 4294967295 when the partition has none), "depth" (the
 *                 nesting level in the partition tree, 0 at the top).
 *
 * A package that cannot be opened gives {"event": 1} alone, after an
 * event 0 that says why: "Unable to open '...': No such file or directory",
 * "failed to open zip file ...", "release package '...' has no
 * download.json" (or "partition.bin"), "archive does not contain '...'",
 * "Failed to parse download.json configuration: ...", "download engine is
 * running, release package not opened" (an init while a run has not yet
 * stopped), "release package '...' changed while it was read" (the file
 * changed while the init copied it), and the like.
 *
 * A package named by "path" is copied when it opens (a clone beside it
 * where the file system can, else a copy in the temporary directory, else,
 * without room there or without that directory, a copy beside it), and the
 * start reads that copy until the download stops; every stop lets go of it,
 * also one that comes before any start. The devices get the package event 1
 * announced, whatever becomes of the file. Without room for a copy anywhere
 * the package is read in place, the file checked before each extraction:
 * an extraction from a file that changed meanwhile fails with "failed to
 * extract '...': release package '...' changed after it was opened". Each
 * of these falls back with a line that says so ("cannot keep a copy of
 * release package '...' in '...': ...; copying it beside the package",
 * "... beside it either: ...; reading it in place").
 * A change is a change of the file's bytes: a chmod, a hard link, a touch
 * or the same bytes written back are none. Once per start a changed file
 * (rewritten, truncated, replaced or removed) is said with "release package
 * '...' changed after it was opened: devices get the package as it was
 * opened". A start after a stop takes the file again, and is refused with
 * "release package '...' changed after it was opened: open it again to
 * download it" when it no longer holds the bytes the init read; init again
 * to take the new one. */
KELVO_EXPORT int kelvo_download_init(const char* json);

/* Starts downloading with the package of the last init: lists the serial
 * ports, and connects and programs every enabled device.
 *
 *   "baudRate"       line rate for every port, e.g. 115200. Required in
 *                    effect: 0 makes every port open fail.
 *   "usbOnly"        true: list only boot-ROM ports (vendorId 0x2ECC,
 *                    productId 0x3017 or 0x3004, described
 *                    "Ovix Usb Boot Port"); false: every port except a
 *                    boot-ROM identity with another description.
 *   "usbAutoEnable"  enable every boot-ROM port as it is listed; without it
 *                    (and for other ports) the host enables each device
 *                    with kelvo_download_enable_device.
 *   "enableOnce"     a device is programmed once per enable: nothing is
 *                    enabled automatically (not even with "usbAutoEnable"),
 *                    and a device that comes back at its location stays
 *                    "ONLINE" until enabled again; enabling an enabled
 *                    device that is "ONLINE" connects it again.
 *   "dumpEnable"     write every link frame to "kelvo.pcap" in the current
 *                    directory until the stop (readable by tshark).
 *   "reboot"         append a final "reboot" command to the script.
 *   "productionMode" true: run every command of the package, the groups of
 *                    "productionOnly" commands included ("disabledGroups"
 *                    and "commands" are not read). This is the download's
 *                    factory variant, not production mode (see
 *                    kelvo_prodmode_start).
 *   "disabledGroups" (without "productionMode") array of group names (the
 *                    commands' "group" texts; numbers read as their text)
 *                    whose commands are left out; the progress total is
 *                    lowered by their weight. When empty or missing: the
 *                    groups of the elements of "commands" (event 1's list)
 *                    whose "productionOnly" is true.
 *   "commands"       see "disabledGroups".
 *
 * Logs "starting kelvo download engine...\n" and "download engine running
 * in upgrade mode!\n" (or "... production mode!\n"); returns 0 or -1. Then
 * either "kelvo download engine started successfully.\n", event 2,
 * "getting serial devices list...\n", and for each listed port event 5
 * ("ONLINE") and the events 6 of its progress (see DEVICE RECORDS); or
 * "kelvo download engine started failed: boot engine startup failed\n" and
 * no event, after a line that says why (no init, a package that no longer
 * opens, "disabledGroups" not an array of names, "download engine is
 * running, command list not rebuilt"). Two devices running with the same
 * order cannot both connect: the second fails at once. */
KELVO_EXPORT int kelvo_download_start(const char* json);

/* Stops the run (download or production mode; same as kelvo_prodmode_stop).
 * Logs "stopping kelvo download engine...\n"; returns 0. Devices without an
 * open port go "OFFLINE" (event 6); a running download ends "FAILED" (event
 * 6); once every link has closed: "kelvo download engine stopped
 * successfully.\n" and event 3 (event 10 in production mode, at once). The
 * device table and the trainings are then emptied and the package closed:
 * ports still closing at that moment give no further event, so after event
 * 3 every device is gone whatever its last status. While nothing runs, the
 * callback receives "null\n" instead. A new init and start may follow
 * event 3. */
KELVO_EXPORT int kelvo_download_stop(void);

/* Enables one listed device: {"path": "/dev/ttyACM0"} (its "path" in events
 * 5 and 6). Returns 0 or -1. While a run is going on and a record has that
 * path: "enabling device <PATH> into downloading mode...\n" (or "... into
 * production mode...\n"), it gets its order, "device <PATH> enabled
 * successfully.\n", event 6 ("enabled": true), and an "ONLINE" device
 * connects ("CONNECTING", ...). A device already enabled only logs "device
 * <PATH> already enabled\n" (unless the start set "enableOnce"). A path
 * that no record holds, or no run going on: nothing at all. */
KELVO_EXPORT int kelvo_download_enable_device(const char* json);

/* Fixes the orders of devices by their location, for the next start:
 *
 *   [{"locationInfo": "1-1.2", "order": 1}, {"locationInfo": "1-1.3", "order": 2}]
 *
 * (the member values of an object are read like array elements; a top
 * level that is a number or a text adds nothing; an element that is
 * neither an object nor null is refused). Pairs are appended in order and kept until a stop
 * completes: configure them again before each start. A device enabled at
 * the location of a pair takes the order of the first such pair (a pair
 * with order 0 gives none); any other device takes the next number after
 * the order of the last pair appended (1, 2, ... without pairs). The order names the device in event 4 and fixes its UDP
 * port (60000 + order): devices running at once need different orders.
 * Returns 0 (also when nothing was appended) or -1 (nothing appended). No
 * event. */
KELVO_EXPORT int kelvo_download_config_trainings(const char* json);

/* Asks for event 4: "trainings", the enabled devices of the table as
 * [{"locationInfo": ..., "order": N}, ...] sorted by order (equal orders in
 * no fixed order); [] when none, and always after a stop has completed.
 * Returns 0. */
KELVO_EXPORT int kelvo_download_get_trainings(void);

/* ---- Production mode --------------------------------------------------- */

/* Instead of downloading, sends every boot-ROM port (usbOnly, at 115200
 * baud, each enabled automatically) the four bytes "PROD" once per opening
 * of its port, and reports each answer. Logs "starting kelvo production
 * mode engine...\n"; returns 0. Then "getting serial devices list...\n",
 * "kelvo production mode engine started successfully.\n" and event 9; per
 * port event 5 ("ONLINE") and events 6 ("enabled", "CONNECTING"); after the
 * port opened "sending production command to serial device <PATH>...\n",
 * and for every read of its answer an event 0 "received ack from <PATH>:
 * TEXT\n" (TEXT up to its first zero byte; an answer read in pieces gives
 * one line per piece). A device never gets past "CONNECTING"; nothing times
 * out; a device plugged in again is sent the command again. A port that
 * cannot be opened is only logged. */
KELVO_EXPORT int kelvo_prodmode_start(void);

/* Stops production mode (same as kelvo_download_stop): logs "stopping kelvo
 * production mode engine...\n"; returns 0; devices not connected go
 * "OFFLINE" (event 6), then at once "kelvo production mode engine stopped
 * successfully.\n" and event 10, without waiting for the open ports, which
 * close afterwards without events. */
KELVO_EXPORT int kelvo_prodmode_stop(void);

/* ---- Releases ---------------------------------------------------------- */

/* Builds a release package from a configuration directory (see the README
 * and examples/minimal):
 *
 *   "path"          the configuration directory;
 *   "product"       a product's "name";
 *   "variant"       one of its variants' "name"; a name the product does
 *                   not list (or none) builds the product without variant;
 *   "output"        the package file to write (replaced only once the new
 *                   one is complete);
 *   "eraseAll"      erase every flash before the first flash or erase
 *                   command (the later groups move up by one);
 *   "eraseAllOnly"  with "eraseAll": the package only erases the flashes;
 *   "custom"        {"IMAGE-NAME": "path", ...}: other source files for the
 *                   input images of those names (relative paths against the
 *                   current directory, else the configuration's images/).
 *
 * Returns 0 or -1. The steps are logged ("Processing all images needed
 * ...\n", ..., "Done.\n", "Release package generated successfully!\n",
 * errors as "error: ...") and end with event 8: {"event": 8} on success,
 * or with "error": "can't read config files" (the directory or one of its
 * JSON files could not be read) or "generate release package failed" (the
 * lines before it say why). One release request at a time. */
KELVO_EXPORT int kelvo_release_generate(const char* json);

/* Lists the products of a configuration directory: {"path": DIR}. Returns
 * 0 or -1; then event 7, "products": [{"name": "kv100", "variants":
 * ["debug", "release"]}, ...], products and variants sorted by name (byte
 * order); null when the directory could not be read (an event 0 before it
 * says why). */
KELVO_EXPORT int kelvo_release_list_products(const char* json);

#ifdef __cplusplus
}
#endif

#endif

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RecordStore.h"

// A shared records server (PostgreSQL) that many stations forward their ended attempts to. The
// local records file stays the source of truth; the server is a copy that answers across
// stations. The server may be away at any time: every call throws RecordError then.
class RecordServer {
public:
    virtual ~RecordServer() = default;
    // Creates the schema, or brings it up to date; the version it is at afterwards.
    virtual int migrate() = 0;
    // The same, having first made (once) the owner role, which then owns every table and alone
    // migrates them, and the writer role, which may only read and append (the stations' login
    // roles are made members of it). Needs a role that may create roles.
    virtual int migrateWithRoles() = 0;
    // Stores the attempts in one transaction, keyed by id and version: a version already there is
    // left as it is, so a resend after a lost acknowledgement adds nothing. When it returns, the
    // server has committed all but the refused ones.
    struct Sent {
        int added = 0;
        // The attempts the server refused for what they hold (text that is no UTF-8, a station
        // the login role may not record): the others are committed without them.
        std::vector<RecordStore::Refusal> refused;
    };
    virtual Sent send(const std::vector<Attempt>& attempts) = 0;
    // Newest first, across every station; the latest version of each attempt unless the filter
    // asks for its history.
    virtual std::vector<Attempt> query(const AttemptFilter& filter) = 0;
    // Appends events of a records file's chain (RecordChain.h), in order. The server keeps each
    // file's chain as it arrived: an event that does not follow the last one it holds (its
    // number, its link, its station) is refused and kept aside as a conflict, with the reason; one
    // it holds already adds nothing. When it returns, the server has committed them all.
    struct ChainConflict {
        std::int64_t seq = 0;
        std::string reason;
    };
    struct EventsSent {
        int added = 0;
        std::vector<ChainConflict> refused;
    };
    virtual EventsSent sendEvents(const std::string& fileId, const std::string& station,
                                  const std::vector<recordchain::Event>& events) = 0;
    // The chains the server keeps (only `fileId`'s when given), each with its conflicts.
    struct Chain {
        std::string fileId;
        std::string station;
        std::vector<recordchain::Event> events;
        std::vector<ChainConflict> conflicts;
    };
    virtual std::vector<Chain> chains(const std::string& fileId) = 0;
    // Ends the connection from any thread, so that a call blocked in it returns with an error.
    virtual void cut() = 0;
};

// Connects to the server at `url` (a libpq connection URL or keyword list), waiting at most
// `connectTimeout` (libpq waits no less than 2 s). The password comes from PGPASSFILE (~/.pgpass)
// or PGPASSWORD, never from the URL. Throws RecordError; the message never holds a password.
std::unique_ptr<RecordServer> connectRecordServer(const std::string& url, std::chrono::seconds connectTimeout);
// Whether this build can reach a records server at all.
bool recordServerBuilt();

// How the server's own client library reads `url`, before it is used. A build without a
// records server reads nothing into it.
struct ServerUrlReading {
    bool password = false;       // a password or sslpassword, however it is spelled
    bool unverifiedTcp = false;  // a TCP host, without sslmode verify-full or verify-ca
};
ServerUrlReading readServerUrl(const std::string& url);

// Whether `url` carries a password: "postgresql://user:secret@host/db", "?password=secret" (the
// key %-escaped or not), a keyword list with "password=secret", or an sslpassword in any of
// these forms.
bool urlHasPassword(const std::string& url);
// `url` with any password taken out, for printing.
std::string urlWithoutPassword(const std::string& url);
// The warning for a URL whose server is reached over TCP without verifying it; empty for
// another URL.
std::string unverifiedServerWarning(const std::string& url);
// What to say when a URL given on the command line holds a password.
std::string passwordInUrlText();
inline constexpr const char* kRecordsServerSettingsKey = "RecordsServer";

// Whether the attempts of the records file at `path` go to a records server, and to which: the
// one rule for every front. The places a server may be named are asked in the order given, and the
// first that names one is the one (a station: its job's records_server, else the settings). Only a
// store that keeps a queue (asked of the store's kind, not guessed from the name), in a build that
// can reach a server, and never a URL that holds a password. `note` says why not, when the
// operator should know.
struct ServerSource {
    std::string url;     // empty: this place names none
    std::string origin;  // for the operator: "the RecordsServer line of PATH"
};
struct ForwardPlan {
    bool forward = false;
    std::string url;  // the server, when forwarded
    std::string note;
};
ForwardPlan forwardPlan(const std::string& path, const std::vector<ServerSource>& sources);
// The same for a server named in one place.
ForwardPlan forwardPlan(const std::string& path, const std::string& url);

// Sends the queued (ended, not yet acknowledged) attempts of the local records file to a
// server on a thread of its own, so that nothing a station does waits for the server. An
// attempt is marked sent only after the server committed it; whatever is not sent when the
// forwarder stops stays queued for the next run or `records sync`.
class Forwarder {
public:
    struct Options {
        std::string recordsPath;
        std::string url;
        std::chrono::seconds connectTimeout{2};
        // Between tries while the server cannot be reached.
        std::chrono::milliseconds retryPause{1000};
        // How long stop() goes on trying a server that refused the connection. A sync sets it:
        // a connection refused at a busy moment (many stations at once) is no reason to leave
        // the queue unsent. A run does not: it would wait that long whenever the server is away.
        std::chrono::milliseconds refusedRetry{0};
        std::size_t batch = 200;
    };
    // What the forwarder has done so far.
    struct Tally {
        int sent = 0;                                // acknowledged by the server
        int duplicates = 0;                          // of those, already on the server
        int queued = -1;                             // left queued at the last look (-1: not looked yet), not set aside
        std::vector<RecordStore::Refusal> setAside;  // refused by the server, kept queued
        int eventsSent = 0;                          // of the file's chain, acknowledged
        std::vector<RecordServer::ChainConflict> eventsRefused;  // kept aside by the server as conflicts
        std::string lastError;
        bool idle = false;  // the queue was empty at the last look
    };

    explicit Forwarder(Options options);
    ~Forwarder();  // stop(0 s)
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    void start();
    // More may be queued: look again now rather than after the pause.
    void poke();
    // Waits up to `grace` for the queue to be sent (or for a try that failed), then stops: a
    // call in progress with the server is cut, and the thread is joined. Bounded by `grace` and
    // the connect time-out.
    Tally stop(std::chrono::milliseconds grace);
    Tally tally() const;

    // How long a front's end gives the last attempts to reach the server; the queue keeps them.
    static constexpr std::chrono::milliseconds kEndGrace{2500};

private:
    struct State;
    std::shared_ptr<State> state_;
};

// What the operator is told once the forwarder to `url` has stopped with `tally`, a line each:
// what stays queued and why, and every attempt the server refused. None when all went.
std::vector<std::string> forwardEndNotes(const Forwarder::Tally& tally, const std::string& url);

// A session manager for one client, driven line by line, so a test can end a desktop session
// around the program the way a desktop does: ask it to save its work for a shutdown, then tell it
// to die. Listens on local sockets only.
//
// Prints, one line each, flushed: "SESSION_MANAGER=<address>" once listening, then "registered"
// when the client has registered, "interact" when it asked to talk to the user (granted at once),
// "save-yourself-done <0|1>", and "closed" when the client has gone (then it exits 0).
// Reads commands from standard input: "save-shutdown" (a global save for a shutdown, the user
// may be asked) and "die". Exits 1 on an error, and 0 on end of input.
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int _IceTransNoListen(const char *protocol); // libICE's own; what desktops use

namespace {

SmsConn Client = nullptr;
IceConn Connection = nullptr;
bool Closed = false;

void Say(const char *line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

Bool AnyLocalHost(char *) {
    return True; // only local sockets listen
}

Status RegisterClient(SmsConn conn, SmPointer, char *) {
    char *id = SmsGenerateClientID(conn);
    const Status status = SmsRegisterClientReply(conn, id);
    std::free(id);
    Say("registered");
    return status;
}

void InteractRequest(SmsConn conn, SmPointer, int) {
    Say("interact");
    SmsInteract(conn);
}

void InteractDone(SmsConn, SmPointer, Bool) {}

void SaveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}

void SaveYourselfPhase2Request(SmsConn conn, SmPointer) {
    SmsSaveYourselfPhase2(conn);
}

void SaveYourselfDone(SmsConn, SmPointer, Bool success) {
    Say(success ? "save-yourself-done 1" : "save-yourself-done 0");
}

void CloseConnection(SmsConn conn, SmPointer, int count, char **reasons) {
    SmFreeReasons(count, reasons);
    SmsCleanUp(conn);
    Client = nullptr;
    Closed = true;
}

void SetProperties(SmsConn, SmPointer, int count, SmProp **props) {
    for (int i = 0; i < count; ++i)
        SmFreeProperty(props[i]);
    std::free(props);
}

void DeleteProperties(SmsConn, SmPointer, int count, char **names) {
    for (int i = 0; i < count; ++i)
        std::free(names[i]);
    std::free(names);
}

void GetProperties(SmsConn conn, SmPointer) {
    SmsReturnProperties(conn, 0, nullptr);
}

Status NewClient(SmsConn conn, SmPointer, unsigned long *mask, SmsCallbacks *callbacks,
                 char **failure) {
    if (Client != nullptr) {
        *failure = strdup("one client only");
        return 0;
    }
    Client = conn;
    *callbacks = {};
    callbacks->register_client.callback = RegisterClient;
    callbacks->interact_request.callback = InteractRequest;
    callbacks->interact_done.callback = InteractDone;
    callbacks->save_yourself_request.callback = SaveYourselfRequest;
    callbacks->save_yourself_phase2_request.callback = SaveYourselfPhase2Request;
    callbacks->save_yourself_done.callback = SaveYourselfDone;
    callbacks->close_connection.callback = CloseConnection;
    callbacks->set_properties.callback = SetProperties;
    callbacks->delete_properties.callback = DeleteProperties;
    callbacks->get_properties.callback = GetProperties;
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask |
            SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask |
            SmsDeletePropertiesProcMask | SmsGetPropertiesProcMask;
    return 1;
}

// A client that goes away is the end of the test's session, not an error to exit on.
void IgnoreIoError(IceConn) {}

int Fail(const char *what) {
    std::fprintf(stderr, "session manager stub: %s\n", what);
    return 1;
}

} // namespace

int main() {
    char error[256] = "";
    IceSetIOErrorHandler(IgnoreIoError);
    if (!SmsInitialize("Tolvane tests", "1.0", NewClient, nullptr, AnyLocalHost, sizeof error,
                       error))
        return Fail(error);
    _IceTransNoListen("tcp");
    int count = 0;
    IceListenObj *listeners = nullptr;
    if (!IceListenForConnections(&count, &listeners, sizeof error, error))
        return Fail(error);
    for (int i = 0; i < count; ++i)
        IceSetHostBasedAuthProc(listeners[i], AnyLocalHost);
    char *address = IceComposeNetworkIdList(count, listeners);
    std::printf("SESSION_MANAGER=%s\n", address);
    std::fflush(stdout);
    std::free(address);

    std::string input;
    while (!Closed) {
        std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}};
        for (int i = 0; i < count; ++i)
            fds.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
        if (Connection != nullptr)
            fds.push_back({IceConnectionNumber(Connection), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0)
            return Fail("poll failed");

        if (fds[0].revents) {
            char bytes[256];
            const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
            if (n <= 0)
                return 0;
            input.append(bytes, static_cast<size_t>(n));
            for (size_t end; (end = input.find('\n')) != std::string::npos;
                 input.erase(0, end + 1)) {
                const std::string command = input.substr(0, end);
                if (Client == nullptr)
                    return Fail("a command before the client came");
                if (command == "save-shutdown")
                    SmsSaveYourself(Client, SmSaveBoth, True, SmInteractStyleAny, False);
                else if (command == "die")
                    SmsDie(Client);
                else
                    return Fail("unknown command");
            }
        }
        for (int i = 0; i < count; ++i) {
            if (!fds[static_cast<size_t>(i) + 1].revents || Connection != nullptr)
                continue;
            IceAcceptStatus status;
            Connection = IceAcceptConnection(listeners[i], &status);
            if (Connection == nullptr || status != IceAcceptSuccess)
                return Fail("could not accept the client");
        }
        if (Connection != nullptr && fds.back().fd == IceConnectionNumber(Connection) &&
            fds.back().revents) {
            // Also finishes the connection setup that the accept began.
            const IceProcessMessagesStatus status =
                IceProcessMessages(Connection, nullptr, nullptr);
            if (status != IceProcessMessagesSuccess) {
                IceCloseConnection(Connection);
                Connection = nullptr;
                Closed = true;
            }
        }
    }
    Say("closed");
    if (Connection != nullptr)
        IceCloseConnection(Connection);
    IceFreeListenObjs(count, listeners);
    return 0;
}

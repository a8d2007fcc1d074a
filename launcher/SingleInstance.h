#pragma once
// One running copy per user and file list. The name is held for the life of the process as an
// abstract-namespace Unix socket, so it vanishes with the process however it ends; a later start
// connects to it to ask the holder to bring its window forward.

#include <string>

namespace qm::app {

// "RDSDownloadTV::" + the file-list URL, cut to its first 260 characters (UTF-16 units, never inside a
// character).
std::string SingleInstanceName(const std::string& fileListUrl);

class SingleInstance {
public:
    explicit SingleInstance(const std::string& name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this process holds the name, or when no guard could be made (start-up goes on
    // unguarded, as it does when the name is held by another user).
    bool IsFirst() const { return first_; }
    // A later start: asks the holder to restore and raise its window. False when no holder answered.
    bool AskFirstToRaise() const;
    // The holder: becomes readable when a later start asks for a raise (-1 when this process holds
    // nothing).
    int RaiseRequestFd() const { return listener_; }
    // The holder: takes one pending request without blocking; true when it asked for a raise. Requests
    // from other users are ignored.
    bool TakeRaiseRequest();

    // The holder: lets the name go (its download has ended), so a later start runs instead of asking this
    // one to come forward. RaiseRequestFd is -1 from then on.
    void Release();

    // The socket's abstract name (without its leading zero byte).
    const std::string& Address() const { return address_; }

private:
    std::string address_;
    int listener_ = -1;
    bool first_ = true;
};

} // namespace qm::app

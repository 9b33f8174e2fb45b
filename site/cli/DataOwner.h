#pragma once

#include <string>

// A command run as root against a data folder that the service's user owns works on the database
// as that user, so that the service can still write whatever the command creates there; yet it
// reads its input files (a photo, a CSV and its photos) and writes its outputs (a backup, a QR
// code) as the root that ran it, since root's own folders are out of that user's reach. Only the
// effective ids change; an Invoker takes root's back while it lives.
class DataOwner
{
public:
    // Nothing to do (empty) unless running as root against a folder someone else owns.
    static std::string actAs(const std::string& dataDir);

    class Invoker
    {
    public:
        Invoker();
        ~Invoker();
        Invoker(const Invoker&) = delete;
        Invoker& operator=(const Invoker&) = delete;
    };

private:
    static bool s_acting;
    static unsigned s_uid;
    static unsigned s_gid;
};

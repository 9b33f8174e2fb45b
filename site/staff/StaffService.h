#pragma once

#include "net/HttpMessage.h"
#include "staff/PhotoCache.h"

#include <cstddef>

class Clock;
class Recorder;
class StaffLogin;
class Store;

// The staff web service in the shape an ASP.NET .asmx service publishes it:
//   GET  /API/ClientInterface.asmx?WSDL   the WSDL 1.1 description (document/literal)
//   POST /API/ClientInterface.asmx        ClientLogin, SendAction (SOAP 1.1)
//   GET  /photos/<work number>.jpg        the staff photos
// Addresses in the description and the photo addresses name the host the request was sent to.
class StaffService
{
public:
    static constexpr const char* kServicePath = "/API/ClientInterface.asmx";
    static constexpr const char* kPhotoPrefix = "/photos/";
    // The largest call body taken (413 above it): a ClientLogin with the longest login and
    // password that a terminal sends, escaped, fits several times over.
    static constexpr std::size_t kMaxCallBytes = 8 * 1024;

    StaffService(Store& store, StaffLogin& login, Recorder& recorder, Clock& clock)
        : m_store(store), m_login(login), m_recorder(recorder), m_clock(clock)
    {
    }

    // True when the path is the service's (IIS matches paths without regard to case).
    // Where a staff member's photo is served, the same for the terminal and the evaluator pages.
    static std::string photoPath(const std::string& workNo);
    static bool isServicePath(const std::string& path);

    HttpReply serveDescription(const HttpRequest& request);
    HttpReply serveCall(const HttpRequest& request);
    HttpReply servePhoto(const HttpRequest& request);
    // The answer to a call that cannot be served now (the database is away, the queue is full):
    // a SOAP fault, whose text the terminal shows.
    static HttpReply unavailable(const HttpRequest& request);
    // The photo as last read, for a request the store could not answer in time; 503 without one.
    HttpReply servePhotoFromCache(const HttpRequest& request) const;

private:
    Store& m_store;
    StaffLogin& m_login;
    Recorder& m_recorder;
    Clock& m_clock;
    PhotoCache m_photos;
};

#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <memory>

// The panel's photo download (idhtpImg): one HTTP/1.1 client for the whole run, with its cookies
// held in memory. Plain HTTP only, never a proxy, no redirects, no authentication.
class HeadPhotoClient
{
public:
    static constexpr int DefaultConnectTimeoutMs = 10'000;
    // A reply that stalls this long without a byte fails, as does one that takes longer overall.
    static constexpr int DefaultReadTimeoutMs = 10'000;
    static constexpr int DefaultTotalTimeoutMs = 30'000;
    static constexpr qsizetype MaxBodyBytes = 8 * 1024 * 1024;
    // The panel shows the photo in a box of 100 by 100; the picture is decoded no larger than it
    // takes to cover twice that, enough for a screen of double density.
    static constexpr QSize ShownSize{200, 200};

    HeadPhotoClient();
    ~HeadPhotoClient();
    HeadPhotoClient(const HeadPhotoClient&) = delete;
    HeadPhotoClient& operator=(const HeadPhotoClient&) = delete;

    // GET the address; the JPEG picture, or throws AppError (src/common/AppError.h) on any failure.
    QImage Fetch(const QString& address);

    void setTimeouts(int connectMs, int readMs, int totalMs);

    // The Host header for a host and port: the port only when it is not 80.
    static QByteArray hostHeader(const QString& host, int port);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

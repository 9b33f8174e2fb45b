#pragma once

#include "device/OrvoAppraise.h"

#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <string>

// An in-process evaluator driver for GUI tests: every call is logged, and each method's
// status, result and LastError can be set per test.
struct FakeDevice
{
    struct Reply
    {
        int32_t status = 0;
        int32_t result = 0;
        OleVariant lastError;
        std::string description;
    };

    QStringList calls;                    // "Connect(127.0.0.1,60002,7)", "Login(demo)", ...
    std::map<std::string, Reply> replies; // by method name
    int timeout = -1;
    int waitAppTimeOut = -1;

    // The write of property id fails with this status and description.
    void refuseProperty(int id, int32_t status, std::string description)
    {
        refusedPropertyId = id;
        propertyRefusal = Reply{status, 0, {}, std::move(description)};
    }
    int refusedPropertyId = 0; // none
    Reply propertyRefusal;

    void reply(const std::string& method, int32_t result, OleVariant lastError = {}, int32_t status = 0,
               std::string description = {})
    {
        replies[method] = Reply{status, result, std::move(lastError), std::move(description)};
    }
    int count(const QString& prefix) const;
};

// The control over the fake table; device stays owned by the test and must outlive the control.
std::unique_ptr<TOrvoAppraise> MakeFakeControl(FakeDevice& device);

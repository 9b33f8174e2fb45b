#pragma once

#include "device/OrvoAppraise.h"
#include "device/ServiceActions.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <deque>
#include <map>
#include <memory>
#include <string>

// An in-process evaluator driver behind the real control wrapper. Every call is noted, with
// whether the busy timer ran when it came. A method answers with its scripted replies, one per
// call, and then with its standing reply: success unless one is set.
class FakeDriver
{
public:
    struct Reply
    {
        int32_t result = 0;
        OleVariant lastError;
        int32_t status = 0; // negative: the call fails with a status (EOleError)
        std::string description = "the device link is gone";
    };

    void script(const std::string& method, Reply reply) { m_script[method].push_back(std::move(reply)); }
    void reply(const std::string& method, int32_t result, OleVariant lastError = {}, int32_t status = 0,
               std::string description = "the device link is gone")
    {
        m_standing[method] = Reply{result, std::move(lastError), status, std::move(description)};
    }
    // The write of property id fails with this status and description.
    void refuseProperty(int id, int32_t status, std::string description)
    {
        m_refusedPropertyId = id;
        m_propertyRefusal = Reply{0, {}, status, std::move(description)};
    }

    // The control wrapper over this fake's function table; the fake must outlive it.
    std::unique_ptr<TOrvoAppraise> makeControl();
    // Calls that begin with prefix.
    int count(const QString& prefix) const;

    QStringList calls;                // "Connect(127.0.0.1,60002,7)", "Login(demo)", "Notice(1,text)", ...
    QList<bool> timerRunningAtCall;   // one entry per call
    const OperTimer* timer = nullptr; // observed, not driven
    int timeout = -1;                 // the last values the properties were set to
    int waitAppTimeOut = -1;

    // Called by the function table.
    int32_t answer(const std::string& method, const QString& call, int32_t* result);
    int32_t setProperty(int id, int32_t value);
    const OleVariant& lastError() const { return m_lastError; }
    const std::string& description() const { return m_description; }

private:
    std::map<std::string, std::deque<Reply>> m_script;
    std::map<std::string, Reply> m_standing;
    int m_refusedPropertyId = 0; // none
    Reply m_propertyRefusal;
    OleVariant m_lastError;
    std::string m_description;
};

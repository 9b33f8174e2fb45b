#pragma once

#include "net/HttpMessage.h"

#include <nlohmann/json.hpp>

// A JSON answer; text that is not valid UTF-8 is replaced rather than thrown over.
inline HttpReply jsonReply(const nlohmann::json& body, unsigned status = 200)
{
    HttpReply reply;
    reply.status = status;
    reply.contentType = "application/json; charset=utf-8";
    reply.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return reply;
}

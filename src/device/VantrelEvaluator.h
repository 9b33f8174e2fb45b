/*
 * Vantrel evaluator driver interface.
 *
 * A driver is a shared library that drives one kind of customer-satisfaction evaluator device.
 * The Vantrel terminal loads it with dlopen() and finds exactly one exported symbol:
 *
 *     const VantrelEvaluatorApi* vantrel_evaluator_api(uint32_t host_abi_version);
 *
 * The host passes the ABI version it was built for (VANTREL_EVALUATOR_ABI_VERSION). The driver
 * returns its function table, or NULL when it cannot serve that version; the host then asks
 * again for version 1. The table must stay valid until the library is unloaded; the host checks
 * abi_version and struct_size.
 *
 * Versions:
 *   1  the eight methods and the three properties of the original control.
 *   2  appends pair_device (pairs the terminal with its device by a one-time code, the device key
 *      kept by the driver), appraise_case (Appraise for a case of the counter's own) and
 *      notice_expiring (Notice with an end of its own). A version 2 table starts with the
 *      version 1 members unchanged; a version 1 driver still loads, and its calls carry no case
 *      and no expiry (the host sends Appraise and Notice as version 1 has them).
 *
 * Rules for every function:
 *   - The return value is a status: 0 (VE_OK) for a call that was carried out, negative for a
 *     call that could not be made at all (the Windows original's failing COM status). After a
 *     negative status, error_description() of that instance returns a text describing it.
 *   - A method's own outcome is the 32-bit integer written to *result: 0 success, anything else
 *     failure with the reason in the LastError property. A device that refuses or does not
 *     answer is a status of 0 with a non-zero result, not a negative status.
 *   - Texts cross as NUL-terminated UTF-8, in both directions. Texts handed out by the driver
 *     stay valid until the next call on the same instance.
 *   - All calls for one instance come from one thread, one at a time. Every call must return
 *     within a bounded time: the Timeout property (milliseconds) bounds each exchange with the
 *     device or its server, connecting included.
 *   - The password given to login() must not be written to any file, log or trace.
 */
#ifndef VANTREL_EVALUATOR_H
#define VANTREL_EVALUATOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VANTREL_EVALUATOR_ABI_VERSION 2u
#define VANTREL_EVALUATOR_ABI_VERSION_1 1u
#define VANTREL_EVALUATOR_ENTRY "vantrel_evaluator_api"

/* Property ids, as in the original control's dispatch interface. */
#define VE_PROP_TIMEOUT 300          /* int32, reply wait in milliseconds; the terminal sets 5000 */
#define VE_PROP_LAST_ERROR 301       /* tagged value, read only: reason of the last failed method */
#define VE_PROP_WAIT_APP_TIMEOUT 302 /* int32, seconds the device waits for a rating; the terminal sets 30 */

/* Statuses. Any other negative value is allowed; the host shows it as "OLE error %.8x". */
#define VE_OK 0
#define VE_E_FAIL (-1)        /* "Unspecified error" */
#define VE_E_INVALIDARG (-2)  /* "The parameter is incorrect" */
#define VE_E_NOTIMPL (-3)     /* "Not implemented" */
#define VE_E_OUTOFMEMORY (-4) /* "Not enough storage is available to complete this operation" */
#define VE_E_BADPROPERTY (-5) /* "Unknown name" (no such property id) */

/* The LastError property: Null, a text, or an integer. */
typedef enum VeValueKind
{
    VE_VALUE_NULL = 0,
    VE_VALUE_TEXT = 1,
    VE_VALUE_INT = 2
} VeValueKind;

typedef struct VeValue
{
    int32_t kind;     /* a VeValueKind */
    int32_t integer;  /* when kind == VE_VALUE_INT */
    const char* text; /* when kind == VE_VALUE_TEXT: UTF-8, owned by the instance */
} VeValue;

typedef struct VeInstance VeInstance; /* opaque, one per evaluator control */

typedef struct VantrelEvaluatorApi
{
    uint32_t abi_version; /* VANTREL_EVALUATOR_ABI_VERSION */
    uint32_t struct_size; /* sizeof(VantrelEvaluatorApi) */

    /* Instances. create() writes the new instance to *out; a negative status means the control
     * cannot be created (the host does not start). */
    int32_t (*create)(VeInstance** out);
    void (*destroy)(VeInstance* instance);

    /* Text describing the last negative status of this instance, or NULL. */
    const char* (*error_description)(VeInstance* instance);

    /* Properties by id: VE_PROP_TIMEOUT and VE_PROP_WAIT_APP_TIMEOUT are written, VE_PROP_LAST_ERROR read. */
    int32_t (*set_property)(VeInstance* instance, int32_t id, int32_t value);
    int32_t (*get_last_error)(VeInstance* instance, VeValue* out);

    /* The eight methods, in the order of the original control's method table. */
    int32_t (*connect)(VeInstance* instance, const char* server_address, int32_t server_port, int32_t dev_id,
                       int32_t* result);
    int32_t (*login)(VeInstance* instance, const char* login_name, const char* password, int32_t* result);
    int32_t (*logout)(VeInstance* instance, int32_t* result);
    int32_t (*appraise)(VeInstance* instance, int32_t arg, int32_t* result);
    int32_t (*pause)(VeInstance* instance, int32_t arg, int32_t* result);
    int32_t (*resume)(VeInstance* instance, int32_t* result);
    int32_t (*welcome)(VeInstance* instance, int32_t arg, int32_t* result);
    /* mode: 0 display, 1 voice, 2 display and voice */
    int32_t (*notice)(VeInstance* instance, int32_t mode, const char* text, int32_t* result);

    /* ---- version 2: the members below are there only when abi_version >= 2. */

    /* Pairs this terminal with device dev_id at the communication server by the one-time code the
     * site made for it ("vantrel-site device pair-terminal DEVID"). On success the driver keeps
     * the device key where it alone reads it (the reference driver: the file Device.key, mode
     * 0600, in the current directory) and proves it at every later Connect. Neither the code nor
     * the key may be written to a log or a trace, or put into LastError. The instance is left
     * unconnected: the host calls connect() as usual. */
    int32_t (*pair_device)(VeInstance* instance, const char* server_address, int32_t server_port, int32_t dev_id,
                           const char* code, int32_t* result);
    /* Appraise for a case: case_id names it (UTF-8, NULL or "" for none, as appraise()). */
    int32_t (*appraise_case)(VeInstance* instance, int32_t arg, const char* case_id, int32_t* result);
    /* Notice whose shown text ends by itself after expire_seconds (0: no end of its own, as notice()). */
    int32_t (*notice_expiring)(VeInstance* instance, int32_t mode, const char* text, int32_t expire_seconds,
                               int32_t* result);
} VantrelEvaluatorApi;

/* The size of a version 1 table: every member up to notice. */
#define VANTREL_EVALUATOR_API_V1_SIZE ((uint32_t)offsetof(VantrelEvaluatorApi, pair_device))

typedef const VantrelEvaluatorApi* (*VantrelEvaluatorEntry)(uint32_t host_abi_version);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_EVALUATOR_H */

#include "VantrelEvaluator.h"
// placeholder
extern "C" __attribute__((visibility("default"))) const VantrelEvaluatorApi* vantrel_evaluator_api(uint32_t) { return nullptr; }

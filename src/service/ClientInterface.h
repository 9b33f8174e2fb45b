#pragma once
// placeholder
void RegisterClientInterface();

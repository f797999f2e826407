// The update worker: one thread per device that runs everything touching the
// device, the image files and the registry values after device add.
#pragma once

#include <windows.h>

// The pause between the thread's start and its first wait.
#define WORKER_START_DELAY_MS 100u

// The thread's start routine; the parameter is the device's DEVICE_CONTEXT.
// Returns 0 in every case.
DWORD WINAPI UpdateWorkerThread(LPVOID Parameter);

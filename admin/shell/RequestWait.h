#pragma once
// Requests of the administration interface made on the window thread run on
// a request thread while the window goes on painting and its timers run.
// Until the answer comes the page host (or the dialog) that asked is
// disabled, input to every other window is held back, the tree keeps its
// selection and a window that is asked to close closes afterwards. After a
// second a note with Cancel shows; Cancel ends the request as failed.
#include <QPointer>
#include <QWidget>

namespace requestwait {

// Serves the requests of the calling (window) thread; the frame's page host
// is what a request from the frame disables. Installed by the options frame.
void Install(QWidget* frame, QWidget* pageHost);
// Removes the waiter when that frame installed it.
void Uninstall(QWidget* frame);
// A request of the window thread is under way.
bool IsWaiting();
// Lets the time pass without blocking the window, input held back as for a
// request (its note's Cancel ends the pause early).
void Pause(int ms);
// How long a request runs before the note shows (1000 ms).
void SetNoteDelay(int ms);
// The note while it shows (object name "RequestProgressNote"), else none.
QWidget* GetNote();

}  // namespace requestwait

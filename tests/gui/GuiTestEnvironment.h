#pragma once
// The display the window tests run on: a private Xvfb started by the test binary itself (its display
// number chosen by the server, so parallel test processes never collide), a private HOME and XDG folders
// for what GTK writes, and GTK initialised on it. Helpers pump the GTK loop with deadlines, answer the
// window's boxes, run xdotool and compare pictures.

#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace qm::gui {

// Pumps the GTK loop until done() holds; false when the limit passed first.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);
// Pumps for a while (only to show that something does not happen).
void PumpFor(int ms);

// Runs xdotool with the arguments while the GTK loop keeps running; its exit status (-1: not run).
int RunXdotool(const std::vector<std::string>& arguments, int timeoutMs = 10000);
// Runs a program and waits for it while the GTK loop runs; exit status, or -1.
int RunAndPump(const std::vector<std::string>& argv, int timeoutMs = 10000);

// The message dialog's main text.
std::string DialogText(GtkDialog* dialog);

// A picture of w × h drawn by the function, for comparisons.
cairo_surface_t* Render(int w, int h, const std::function<void(cairo_t*)>& draw);
// The share of pixels (0..1) whose colour differs by more than `tolerance` in any channel.
double DifferingShare(cairo_surface_t* a, cairo_surface_t* b, int tolerance = 24);
// Compares with the reference picture of that name under tests/gui/reference (written there instead when
// QM_UPDATE_REFERENCES is set); the failure message names the picture written beside the test output.
::testing::AssertionResult MatchesReference(cairo_surface_t* picture, const std::string& name, double maxShare = 0.002);
// One pixel as 0xAARRGGBB (not premultiplied).
uint32_t PixelAt(cairo_surface_t* surface, int x, int y);

// The private temporary root of this test process (HOME is inside).
const std::string& PrivateRoot();

} // namespace qm::gui

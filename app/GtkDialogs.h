#pragma once
// The window host's dialogs: message boxes as GtkMessageDialogs and the folder picker as a
// GtkFileChooserDialog with the two sizes under it. Each runs modally (gtk_dialog_run), so the main loop
// and with it library events go on while one is open. GTK thread only.

#include "launcher/ILauncherView.h"

#include "launcher/Translation.h"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The product's title, on the window and on every box.
inline const char* ProductTitle()
{
    return qm::i18n::Tr("퀼마크");
}

// A message box with the product's title and the given buttons and icon; owner null: a box of its own,
// centred on the screen. While it runs it is on open (innermost last), so EndGtkDialog can end it.
// secondary, when not empty, goes under the text in the box's smaller type (a failure's cause).
MessageAnswer RunGtkMessageDialog(GtkWindow* owner, const std::string& text, MessageButtons buttons, MessageIcon icon,
                                  std::vector<GtkDialog*>* open = nullptr, const std::string& secondary = {});

// The folder picker, opened at current (or, when that is not made yet, at the nearest folder above it that
// exists); statusFor gives the text under it for every folder selected. While it runs it is on open and
// *statusLabel is its text. The chosen folder, or none when it was cancelled or ended.
std::optional<std::string> RunGtkFolderPicker(GtkWindow* owner, const std::string& title, const std::string& current,
                                              const std::function<std::string(const std::string&)>& statusFor,
                                              std::vector<GtkDialog*>& open, GtkLabel** statusLabel);

// Ends an open dialog's run with "closed" and takes it off the screen at once (its run returns only when
// control comes back to it).
void EndGtkDialog(GtkDialog* dialog);

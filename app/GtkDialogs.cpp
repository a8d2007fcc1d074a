/*
 * Builds, runs and destroys the message boxes and the folder picker. Each function puts its dialog
 * on the caller's open list just before gtk_dialog_run and takes it off right after, before
 * destroying it, so the list doesn't keep a pointer to a dead widget. While the nested main loop
 * runs, other code can pass a listed dialog to EndGtkDialog; the function that created it then
 * wakes, cleans up and reports a closed box or no folder.
 */
#include "app/GtkDialogs.h"

#include "launcher/Translation.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

// Positive, because GTK's own response ids are negative and the two must not collide in the switch
// on the answer.
constexpr int kResponseRetry = 4;

GtkMessageType MessageType(MessageIcon icon)
{
    switch (icon) {
    case MessageIcon::kError:
        return GTK_MESSAGE_ERROR;
    case MessageIcon::kWarning:
        return GTK_MESSAGE_WARNING;
    case MessageIcon::kInformation:
        return GTK_MESSAGE_INFO;
    case MessageIcon::kQuestion:
        return GTK_MESSAGE_QUESTION;
    case MessageIcon::kNone:
        break;
    }
    return GTK_MESSAGE_OTHER;
}

const char* IconName(MessageIcon icon)
{
    switch (icon) {
    case MessageIcon::kError:
        return "dialog-error-symbolic";
    case MessageIcon::kWarning:
        return "dialog-warning-symbolic";
    case MessageIcon::kInformation:
        return "dialog-information-symbolic";
    case MessageIcon::kQuestion:
        return "dialog-question-symbolic";
    case MessageIcon::kNone:
        break;
    }
    // No name means no picture is attached to the box.
    return nullptr;
}

bool IsPlainFolder(const std::string& path)
{
    struct stat info {};
    // stat follows symbolic links, so a link to a folder counts; a path that can't be examined
    // counts as no folder.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Finds the dialog by pointer wherever it stands in the list, and does nothing when there is no
// list or the dialog isn't on it.
void Forget(std::vector<GtkDialog*>* open, GtkDialog* dialog)
{
    if (!open)
        return;
    for (auto it = open->begin(); it != open->end(); ++it) {
        if (*it == dialog) {
            open->erase(it);
            return;
        }
    }
}

} // namespace

void EndGtkDialog(GtkDialog* dialog)
{
    // The response makes gtk_dialog_run return, and matches no button, so a message box answers
    // kClosed and the picker gives no folder. The widget is only hidden here; destroying it stays
    // with the function that runs it.
    gtk_dialog_response(dialog, GTK_RESPONSE_NONE);
    gtk_widget_hide(GTK_WIDGET(dialog));
}

MessageAnswer RunGtkMessageDialog(GtkWindow* owner, const std::string& text, MessageButtons buttons, MessageIcon icon,
                                  std::vector<GtkDialog*>* open, const std::string& secondary)
{
    // The text goes in as an argument to "%s", so a percent sign in it isn't read as a format.
    // Without an owner no modal flag is set here.
    GtkWidget* widget = gtk_message_dialog_new(owner, GtkDialogFlags(owner ? GTK_DIALOG_MODAL : 0), MessageType(icon),
                                               GTK_BUTTONS_NONE, "%s", text.c_str());
    if (!secondary.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", secondary.c_str());
    GtkDialog* dialog = GTK_DIALOG(widget);
    gtk_window_set_title(GTK_WINDOW(widget), ProductTitle());
    gtk_window_set_position(GTK_WINDOW(widget), owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    // GTK 3 no longer draws the message type's picture by itself; the box shows its icon as asked.
    if (const char* iconName = IconName(icon)) {
        GtkWidget* image = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG);
        // GTK 3 marks the image setter as deprecated; these macros silence the warning for this
        // one call.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(widget), image);
        G_GNUC_END_IGNORE_DEPRECATIONS
        gtk_widget_show(image);
    }
    switch (buttons) {
    case MessageButtons::kOk:
        gtk_dialog_add_button(dialog, qm::i18n::Tr("확인"), GTK_RESPONSE_OK);
        // The default response is the one Enter activates.
        gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);
        break;
    case MessageButtons::kYesNo:
        gtk_dialog_add_button(dialog, qm::i18n::Tr("예(_Y)"), GTK_RESPONSE_YES);
        gtk_dialog_add_button(dialog, qm::i18n::Tr("아니요(_N)"), GTK_RESPONSE_NO);
        gtk_dialog_set_default_response(dialog, GTK_RESPONSE_YES);
        break;
    case MessageButtons::kRetryCancel:
        gtk_dialog_add_button(dialog, qm::i18n::Tr("다시 시도(_R)"), kResponseRetry);
        gtk_dialog_add_button(dialog, qm::i18n::Tr("취소"), GTK_RESPONSE_CANCEL);
        gtk_dialog_set_default_response(dialog, kResponseRetry);
        break;
    }
    if (open)
        open->push_back(dialog);
    int response = gtk_dialog_run(dialog);
    Forget(open, dialog);
    gtk_widget_destroy(widget);
    switch (response) {
    case GTK_RESPONSE_OK:
        return MessageAnswer::kOk;
    case GTK_RESPONSE_YES:
        return MessageAnswer::kYes;
    case GTK_RESPONSE_NO:
        return MessageAnswer::kNo;
    case kResponseRetry:
        return MessageAnswer::kRetry;
    case GTK_RESPONSE_CANCEL:
        return MessageAnswer::kCancel;
    // Takes in a box closed through the window manager as well as one ended by EndGtkDialog.
    default:
        return MessageAnswer::kClosed;
    }
}

std::optional<std::string> RunGtkFolderPicker(GtkWindow* owner, const std::string& title, const std::string& current,
                                              const std::function<std::string(const std::string&)>& statusFor,
                                              std::vector<GtkDialog*>& open, GtkLabel** statusLabel)
{
    GtkWidget* widget =
        gtk_file_chooser_dialog_new(title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, qm::i18n::Tr("취소"),
                                    GTK_RESPONSE_CANCEL, qm::i18n::Tr("선택"), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
    // Limited to local files, so that a selection has a file name that can be read back as a path.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
    GtkWidget* label = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_file_chooser_set_extra_widget(chooser, label);

    // The signal handler is a plain function without captures, so what it needs travels through
    // this struct. It lives on the stack, which holds because the dialog runs and the handler is
    // disconnected before this function returns.
    struct Context {
        const std::function<std::string(const std::string&)>* statusFor;
        GtkLabel* label;
    } context{&statusFor, GTK_LABEL(label)};
    gulong handler =
        g_signal_connect(chooser, "selection-changed", G_CALLBACK(+[](GtkFileChooser* picker, gpointer data) {
                             auto* ctx = static_cast<Context*>(data);
                             gchar* selected = gtk_file_chooser_get_filename(picker);
                             // With no file name for the selection, the label keeps its previous
                             // text.
                             if (!selected)
                                 return;
                             std::string text = (*ctx->statusFor)(selected);
                             g_free(selected);
                             gtk_label_set_text(ctx->label, text.c_str());
                         }),
                         &context);
    std::string folder = current;
    // Trailing slashes go first, since the search for a parent cuts at the last slash; a lone "/"
    // is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (IsPlainFolder(folder)) {
        // Inside the save folder, as the user last chose it (not beside it in its parent).
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    } else {
        // A save folder not made yet: the picker opens where it would be made.
        std::string parent = folder;
        // Climbs one level at a time: /a/b/c, /a/b, /a. The minimum length of 1 turns /a into "/"
        // rather than an empty string.
        while (parent.size() > 1 && !IsPlainFolder(parent))
            parent = parent.substr(0, std::max<size_t>(parent.rfind('/'), 1));
        if (IsPlainFolder(parent))
            gtk_file_chooser_set_current_folder(chooser, parent.c_str());
    }
    // The text is for the wanted folder, even when the picker opens at a folder above it.
    gtk_label_set_text(GTK_LABEL(label), statusFor(folder).c_str());

    // The label is lent to the caller only while the dialog runs; the pointer is cleared before
    // the widget is destroyed, so a later update can't reach a dead label.
    if (statusLabel)
        *statusLabel = GTK_LABEL(label);
    open.push_back(GTK_DIALOG(widget));
    int response = gtk_dialog_run(GTK_DIALOG(widget));
    Forget(&open, GTK_DIALOG(widget));
    if (statusLabel)
        *statusLabel = nullptr;
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The path must be read while the chooser still exists. It is a fresh allocation, copied
        // and then freed; a null one leaves the result empty.
        if (gchar* path = gtk_file_chooser_get_filename(chooser)) {
            chosen = std::string(path);
            g_free(path);
        }
    }
    // Disconnected before the destroy, so that a selection change during teardown can't call back
    // into the context.
    g_signal_handler_disconnect(chooser, handler);
    gtk_widget_destroy(widget);
    return chosen;
}

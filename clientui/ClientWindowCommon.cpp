/*
 * Holds what the client's windows share: status lines with their colours, the sorting of key
 * presses and the painting of a bitmap background. The functions keep no state between calls.
 */
#include "clientui/ClientWindowCommon.h"

#include "client/ClientStatus.h"

// The status code is the index, so the rows must stay in the order of the CLIENT_STATUS_ values.
const ClientStatusEntry CLIENT_STATUS_TABLE[CLIENT_STATUS_COUNT] = {
    {kClientBlue, "get registry server address..."},
    {kClientRed, "failed to get registry information!!!"},
    {kClientBlue, "success to get registry information!!!"},
    {kClientBlue, "get registry server address successfully!"},
    {kClientBlue, "get download server address..."},
    {kClientBlue, "get download server address successfully!"},
    {kClientBlue, "receive data..."},
    {kClientBlue, "receive finished!"},
    {kClientBlue, "get recover server address..."},
    {kClientBlue, "get recover server address successfully!"},
    {kClientRed, "receive recover data..."},
    {kClientBlue, "finished successfully!"},
    {kClientRed, "download failed!"},
    {kClientRed, "task failed!"},
    {kClientRed, "wait for data packet..."},
    {kClientRed, "wait for connect to recover server..."},
    {kClientBlue, "wait for writing data to disk..."},
    {kClientRed, "drop data packet..."},
};

// A status outside the table returns false and leaves both outputs untouched. The value appears
// for CLIENT_STATUS_WAIT_DATA alone, where 3 is appended as "(3)".
bool StatusText(int status, int value, CString* text, COLORREF* colour) {
    if (status < 0 || status >= CLIENT_STATUS_COUNT) return false;
    const ClientStatusEntry& entry = CLIENT_STATUS_TABLE[status];
    if (status == CLIENT_STATUS_WAIT_DATA) text->Format("%s(%d)", entry.text, value);
    else *text = entry.text;
    *colour = entry.colour;
    return true;
}

ClientKey ClassifyClientKey(const MSG* msg) {
    if (msg->message != WM_KEYDOWN) return ClientKey::Other;
    if ((msg->wParam == 'C' || msg->wParam == VK_NUMPAD3) && GetKeyState(VK_CONTROL) < 0) return ClientKey::EndWindow;
    // A dialog would otherwise take these keys as OK and Cancel, which close it by default.
    if (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE) return ClientKey::Swallow;
    return ClientKey::Other;
}

BOOL EraseWithBitmap(CWnd* window, CDC* dc, CBitmap& bitmap) {
    if (!bitmap.GetSafeHandle()) return FALSE;
    BITMAP bm{};
    bitmap.GetBitmap(&bm);
    CDC memory;
    memory.CreateCompatibleDC(dc);
    CBitmap* old = memory.SelectObject(&bitmap);
    CRect client;
    window->GetClientRect(&client);
    dc->SetStretchBltMode(COLORONCOLOR);
    dc->StretchBlt(0, 0, client.Width(), client.Height(), &memory, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
    // A bitmap can be selected into only one DC at a time, so it is released here before the
    // memory DC goes and the next repaint selects it again.
    memory.SelectObject(old);
    return TRUE;
}

// KIV EventKit Helper: reads and changes calendar events for the runtime.
//
// Usage: helper <command> [arguments]; one JSON object on standard output, exit status 0 for
// every answer (refusals included). Commands: auth-status, calendars (also the default and any
// unknown word), events <start> <end> [calendar ids...], create <json>, update <json>,
// delete <event id>.
import CoreGraphics
import EventKit
import Foundation

let args = CommandLine.arguments
let command = args.count > 1 ? args[1] : "calendars"

func emit(_ object: [String: Any]) -> Never {
    let data = (try? JSONSerialization.data(withJSONObject: object, options: [])) ?? Data("{}".utf8)
    FileHandle.standardOutput.write(data)
    FileHandle.standardOutput.write(Data("\n".utf8))
    exit(0)
}

let isoOut: ISO8601DateFormatter = {
    let f = ISO8601DateFormatter()
    f.formatOptions = [.withInternetDateTime]
    f.timeZone = TimeZone(identifier: "UTC")
    return f
}()

func parseDate(_ text: String) -> Date? {
    let fractional = ISO8601DateFormatter()
    fractional.formatOptions = [.withInternetDateTime, .withFractionalSeconds]
    if let d = fractional.date(from: text) { return d }
    let plain = ISO8601DateFormatter()
    plain.formatOptions = [.withInternetDateTime]
    return plain.date(from: text)
}

func statusLabel(_ status: EKAuthorizationStatus) -> String {
    if #available(macOS 14.0, *) {
        switch status {
        case .fullAccess: return "granted"
        case .writeOnly: return "write_only"
        default: break
        }
    }
    switch status {
    case .authorized: return "granted"
    case .denied: return "denied"
    case .restricted: return "restricted"
    case .notDetermined: return "not_determined"
    default: return "unknown"
    }
}

if command == "auth-status" {
    emit(["status": statusLabel(EKEventStore.authorizationStatus(for: .event))])
}

let store = EKEventStore()

// The reason access is missing, or nil when the store may be read.
func accessReason() -> String? {
    let status = EKEventStore.authorizationStatus(for: .event)
    if #available(macOS 14.0, *) {
        if status == .fullAccess { return nil }
        if status == .writeOnly { return "Calendar permission is write-only; read access is required" }
    }
    switch status {
    case .authorized:
        return nil
    case .notDetermined:
        let done = DispatchSemaphore(value: 0)
        var granted = false
        if #available(macOS 14.0, *) {
            store.requestFullAccessToEvents { ok, _ in
                granted = ok
                done.signal()
            }
        } else {
            store.requestAccess(to: .event) { ok, _ in
                granted = ok
                done.signal()
            }
        }
        if done.wait(timeout: .now() + 60) == .timedOut || !granted {
            return "Calendar permission was not granted"
        }
        return nil
    case .restricted:
        return "Calendar permission is restricted by system policy"
    case .denied:
        return "Calendar permission is denied"
    default:
        return "Calendar permission is unavailable"
    }
}

func refuse(_ reason: String) -> Never {
    switch command {
    case "events":
        emit(["available": false, "backend": "eventkit", "reason": reason, "events": []])
    case "create", "update", "delete":
        emit(["ok": false, "reason": reason])
    default:
        emit(["available": false, "backend": "eventkit", "reason": reason, "calendars": []])
    }
}

if let reason = accessReason() { refuse(reason) }

func participantStatus(_ s: EKParticipantStatus) -> String {
    switch s {
    case .accepted: return "accepted"
    case .declined: return "declined"
    case .tentative: return "tentative"
    case .pending: return "pending"
    case .delegated: return "delegated"
    case .completed: return "completed"
    case .inProcess: return "in_process"
    default: return "unknown"
    }
}

func participantRole(_ r: EKParticipantRole) -> String {
    switch r {
    case .required: return "required"
    case .optional: return "optional"
    case .chair: return "chair"
    case .nonParticipant: return "non_participant"
    default: return "unknown"
    }
}

func eventStatus(_ s: EKEventStatus) -> String {
    switch s {
    case .confirmed: return "confirmed"
    case .tentative: return "tentative"
    case .canceled: return "canceled"
    default: return "none"
    }
}

func eventObject(_ e: EKEvent) -> [String: Any] {
    var id = e.eventIdentifier ?? ""
    if e.eventIdentifier == nil {
        var seconds = String(e.startDate.timeIntervalSince1970)
        if !seconds.contains(".") && !seconds.contains("e") { seconds += ".0" }
        id = e.calendarItemIdentifier + "-" + seconds
    }
    var o: [String: Any] = [
        "id": id,
        "calendar_id": e.calendar?.calendarIdentifier ?? "",
        "title": e.title ?? "",
        "start": isoOut.string(from: e.startDate),
        "end": isoOut.string(from: e.endDate),
        "all_day": e.isAllDay,
        "status": eventStatus(e.status),
    ]
    if let location = e.location { o["location"] = location }
    if let notes = e.notes { o["notes"] = notes }
    var attendees: [[String: Any]] = []
    for p in e.attendees ?? [] {
        var a: [String: Any] = [
            "status": participantStatus(p.participantStatus),
            "role": participantRole(p.participantRole),
            "is_current_user": p.isCurrentUser,
        ]
        if let name = p.name { a["name"] = name }
        let address = p.url.absoluteString
        if address.lowercased().hasPrefix("mailto:") { a["email"] = String(address.dropFirst(7)) }
        attendees.append(a)
    }
    o["attendees"] = attendees
    return o
}

func colorText(_ calendar: EKCalendar) -> String? {
    guard let color = calendar.cgColor, let c = color.components, !c.isEmpty else { return nil }
    let rgb = c.count >= 3 ? [c[0], c[1], c[2]] : [c[0], c[0], c[0]]
    let bytes = rgb.map { Int(min(max(Double($0), 0), 1) * 255) }
    return String(format: "#%02X%02X%02X", bytes[0], bytes[1], bytes[2])
}

struct CreateInput: Decodable {
    let calendar_id: String
    let title: String
    let start: String
    let end: String
    let all_day: Bool?
    let notes: String?
    let location: String?
    let url: String?
}

struct UpdateInput: Decodable {
    let event_id: String
    let title: String?
    let start: String?
    let end: String?
    let all_day: Bool?
    let notes: String?
    let location: String?
    let url: String?
}

func mutationFailure(_ reason: String) -> Never { emit(["ok": false, "reason": reason]) }

func writableEvent(_ id: String) -> EKEvent {
    guard let event = store.event(withIdentifier: id) else { mutationFailure("event_not_found") }
    if !(event.calendar?.allowsContentModifications ?? false) { mutationFailure("calendar_is_read_only") }
    return event
}

switch command {
case "events":
    guard args.count >= 4, let start = parseDate(args[2]), let end = parseDate(args[3]) else {
        emit(["available": false, "backend": "eventkit", "reason": "Invalid RFC3339 date range", "events": []])
    }
    let wanted = Set(args.dropFirst(4))
    let all = store.calendars(for: .event)
    let calendars = wanted.isEmpty ? all : all.filter { wanted.contains($0.calendarIdentifier) }
    // Identifiers that name no calendar select nothing (an empty list would mean every calendar).
    if calendars.isEmpty {
        emit(["available": true, "backend": "eventkit", "events": []])
    }
    let predicate = store.predicateForEvents(withStart: start, end: end, calendars: calendars)
    let events = store.events(matching: predicate).map(eventObject)
    emit(["available": true, "backend": "eventkit", "events": events])

case "create":
    guard args.count > 2 else { mutationFailure("create requires JSON payload as args[2]") }
    guard let input = try? JSONDecoder().decode(CreateInput.self, from: Data(args[2].utf8)),
          let start = parseDate(input.start), let end = parseDate(input.end)
    else { mutationFailure("invalid_create_input_json") }
    guard let calendar = store.calendar(withIdentifier: input.calendar_id) else { mutationFailure("calendar_not_found") }
    if !calendar.allowsContentModifications { mutationFailure("calendar_is_read_only") }
    let event = EKEvent(eventStore: store)
    event.calendar = calendar
    event.title = input.title
    event.startDate = start
    event.endDate = end
    event.isAllDay = input.all_day ?? false
    if let notes = input.notes, !notes.isEmpty { event.notes = notes }
    if let location = input.location, !location.isEmpty { event.location = location }
    if let text = input.url, !text.isEmpty, let url = URL(string: text) { event.url = url }
    do {
        try store.save(event, span: .thisEvent)
        emit(["ok": true, "event": eventObject(event)])
    } catch {
        mutationFailure("save_failed: " + error.localizedDescription)
    }

case "update":
    guard args.count > 2 else { mutationFailure("update requires JSON payload as args[2]") }
    guard let input = try? JSONDecoder().decode(UpdateInput.self, from: Data(args[2].utf8)) else {
        mutationFailure("invalid_update_input_json")
    }
    var start: Date? = nil
    var end: Date? = nil
    if let text = input.start {
        guard let d = parseDate(text) else { mutationFailure("invalid_update_input_json") }
        start = d
    }
    if let text = input.end {
        guard let d = parseDate(text) else { mutationFailure("invalid_update_input_json") }
        end = d
    }
    let event = writableEvent(input.event_id)
    if let title = input.title { event.title = title }
    if let start = start { event.startDate = start }
    if let end = end { event.endDate = end }
    if let allDay = input.all_day { event.isAllDay = allDay }
    if let notes = input.notes { event.notes = notes.isEmpty ? nil : notes }
    if let location = input.location { event.location = location.isEmpty ? nil : location }
    if let text = input.url { event.url = text.isEmpty ? nil : URL(string: text) }
    do {
        try store.save(event, span: .thisEvent)
        emit(["ok": true, "event": eventObject(event)])
    } catch {
        mutationFailure("save_failed: " + error.localizedDescription)
    }

case "delete":
    guard args.count > 2 else { mutationFailure("delete requires event_id as args[2]") }
    let event = writableEvent(args[2])
    do {
        try store.remove(event, span: .thisEvent)
        emit(["ok": true])
    } catch {
        mutationFailure("delete_failed: " + error.localizedDescription)
    }

default:
    var calendars: [[String: Any]] = []
    for c in store.calendars(for: .event) {
        var o: [String: Any] = ["id": c.calendarIdentifier, "title": c.title, "writable": c.allowsContentModifications]
        if let source = c.source { o["source"] = source.title }
        if let color = colorText(c) { o["color"] = color }
        calendars.append(o)
    }
    emit(["available": true, "backend": "eventkit", "calendars": calendars])
}

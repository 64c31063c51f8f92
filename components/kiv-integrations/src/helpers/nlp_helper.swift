// KIV NaturalLanguage Helper: word tokens, the dominant language and the names of a text, for
// the runtime's natural-language functions.
//
// Usage: helper <command>, the text on standard input as UTF-8; one JSON object on standard
// output. Ranges are [location, length] in UTF-16 code units of the text.
//   tokenize  {"ranges": [[l, n], ...]}                      the word tokens, in order
//   language  {"language": "en"} or {"language": null}      the dominant language
//   entities  {"tags": [tag or null, ...], "ranges": [[l, n], ...]}
//             the name-type tags of the words (punctuation and white space omitted, names
//             joined), side by side with their ranges
// A text that is not UTF-8 or an unknown command: a message on standard error, exit status 1.
import Foundation
import NaturalLanguage

func emit(_ object: [String: Any]) -> Never {
    let data = (try? JSONSerialization.data(withJSONObject: object, options: [])) ?? Data("{}".utf8)
    FileHandle.standardOutput.write(data)
    FileHandle.standardOutput.write(Data("\n".utf8))
    exit(0)
}

func fail(_ message: String) -> Never {
    FileHandle.standardError.write(Data((message + "\n").utf8))
    exit(1)
}

let args = CommandLine.arguments
let command = args.count > 1 ? args[1] : ""
guard let text = String(data: FileHandle.standardInput.readDataToEndOfFile(), encoding: .utf8) else {
    fail("the text is not valid UTF-8")
}
let whole = text.startIndex..<text.endIndex

func pair(_ range: Range<String.Index>) -> [Int] {
    let units = NSRange(range, in: text)
    return [units.location, units.length]
}

switch command {
case "tokenize":
    let tokenizer = NLTokenizer(unit: .word)
    tokenizer.string = text
    emit(["ranges": tokenizer.tokens(for: whole).map(pair)])
case "language":
    if let language = NLLanguageRecognizer.dominantLanguage(for: text) {
        emit(["language": language.rawValue])
    }
    emit(["language": NSNull()])
case "entities":
    let tagger = NLTagger(tagSchemes: [.nameType])
    tagger.string = text
    let options: NLTagger.Options = [.omitPunctuation, .omitWhitespace, .joinNames]
    let tagged = tagger.tags(in: whole, unit: .word, scheme: .nameType, options: options)
    let tags: [Any] = tagged.map { entry -> Any in
        guard let tag = entry.0 else { return NSNull() }
        return tag.rawValue
    }
    emit(["tags": tags, "ranges": tagged.map { pair($0.1) }])
default:
    fail("unknown command: \(command)")
}

// A metrics agent for the link tests: it listens on the link's Unix-domain
// socket, reads query samples with Go's encoding/gob into a struct with the
// agents' field names, and writes MetricAgentData records back.
//
//	metricspeer -socket PATH -out FILE [-records FILE]
//
// Every accepted connection gets the records of -records (a JSON list of
// {"Type", "Name", "Value", "Extra"}; Extra sends the record as a wider
// struct whose fields come in another order). One JSON line per event goes
// to -out: "listening", "conn", "sample" (every text as hex), "end".
package main

import (
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"os"
	"path/filepath"
	"sync"
)

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

type MetricAgentDataType byte

type MetricAgentData struct {
	Type  MetricAgentDataType
	Name  string
	Value string
}

// Fields a newer metrics agent might add, around the ones both know.
type Detail struct {
	Note string
	N    int
}

type MetricAgentDataExtra struct {
	Value   string
	Details interface{}
	Type    MetricAgentDataType
	Seen    []int
	Name    string
}

type record struct {
	Type  byte
	Name  string
	Value string
	Extra bool
}

var (
	outMu sync.Mutex
	out   *os.File
)

func emit(v map[string]interface{}) {
	b, err := json.Marshal(v)
	if err != nil {
		panic(err)
	}
	outMu.Lock()
	defer outMu.Unlock()
	out.Write(append(b, '\n'))
	out.Sync()
}

func h(s string) string { return hex.EncodeToString([]byte(s)) }

func sampleEvent(conn int, s *QuerySample) map[string]interface{} {
	rules := []interface{}{}
	for _, r := range s.FailedRules {
		rules = append(rules, map[string]interface{}{"Id": h(r.Id), "Message": h(r.Message)})
	}
	var explain interface{}
	if s.ExplainError != nil {
		explain = map[string]interface{}{
			"Code": s.ExplainError.Code, "CodeStr": h(s.ExplainError.CodeStr),
			"Message": h(s.ExplainError.Message)}
	}
	internal := map[string]interface{}{}
	for k, v := range s.Internal {
		internal[h(k)] = hex.EncodeToString(v)
	}
	plan := ""
	if s.Plan != nil {
		plan = h(fmt.Sprint(s.Plan))
	}
	return map[string]interface{}{
		"event": "sample", "conn": conn,
		"Query": fmt.Sprint(s.Query), "Database": h(s.Database), "User": h(s.User),
		"Origin": h(s.Origin), "ApplicationName": h(s.ApplicationName),
		"Host": fmt.Sprint(s.Host), "Ts": s.Ts, "Latency": s.Latency,
		"Text": hex.EncodeToString(s.Text), "TextNil": s.Text == nil, "Truncated": s.Truncated,
		"SampleError": h(s.SampleError), "SampleWarnings": s.SampleWarnings,
		"PlanType": fmt.Sprintf("%T", s.Plan), "Plan": plan,
		"FailedRules": rules, "ExplainError": explain, "ConnectionId": h(s.ConnectionId),
		"Internal": internal, "TextEmptyReason": h(s.TextEmptyReason),
	}
}

func serve(conn net.Conn, n int, records []record) {
	defer conn.Close()
	emit(map[string]interface{}{"event": "conn", "conn": n})
	go func() {
		enc := gob.NewEncoder(conn)
		for _, r := range records {
			var err error
			if r.Extra {
				err = enc.Encode(MetricAgentDataExtra{Value: r.Value, Type: MetricAgentDataType(r.Type),
					Name: r.Name, Seen: []int{1, 2}, Details: Detail{Note: "n", N: 3}})
			} else {
				err = enc.Encode(MetricAgentData{Type: MetricAgentDataType(r.Type), Name: r.Name, Value: r.Value})
			}
			if err != nil {
				return
			}
		}
	}()
	dec := gob.NewDecoder(conn)
	for {
		var s QuerySample
		if err := dec.Decode(&s); err != nil {
			emit(map[string]interface{}{"event": "end", "conn": n, "err": err.Error()})
			return
		}
		emit(sampleEvent(n, &s))
	}
}

func main() {
	socket := flag.String("socket", "", "socket path")
	outPath := flag.String("out", "", "event file")
	recordsPath := flag.String("records", "", "records to send (JSON)")
	flag.Parse()
	gob.Register(Detail{})

	var err error
	out, err = os.OpenFile(*outPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		panic(err)
	}
	var records []record
	if *recordsPath != "" {
		b, err := os.ReadFile(*recordsPath)
		if err != nil {
			panic(err)
		}
		if err := json.Unmarshal(b, &records); err != nil {
			panic(err)
		}
	}
	os.MkdirAll(filepath.Dir(*socket), 0o755)
	os.Remove(*socket)
	l, err := net.Listen("unix", *socket)
	if err != nil {
		panic(err)
	}
	emit(map[string]interface{}{"event": "listening", "uid": os.Getuid()})
	for n := 1; ; n++ {
		conn, err := l.Accept()
		if err != nil {
			panic(err)
		}
		go serve(conn, n, records)
	}
}

// Writes the streams the gob tests decode, with Go's own encoding/gob.
// Run from this directory: go run gen.go
package main

import (
	"bytes"
	"encoding/gob"
	"os"
)

type Point struct{ X, Y int }

type Inner struct {
	X int
	Y string
}

type Mixed struct {
	B    bool
	I    int
	I8   int8
	U    uint
	F    float64
	F32  float32
	C    complex128
	S    string
	Bs   []byte
	Sl   []int
	Ar   [3]int16
	M    map[string]int
	Sub  Inner
	PSub *Inner
	Ss   []Inner
	Neg  int64
}

type Deep struct{ Z uint8 }

type WithIface struct {
	Name  string
	Any   interface{}
	After int
}

func write(name string, values ...interface{}) {
	var b bytes.Buffer
	enc := gob.NewEncoder(&b)
	for _, v := range values {
		if err := enc.Encode(v); err != nil {
			panic(err)
		}
	}
	if err := os.WriteFile(name, b.Bytes(), 0o644); err != nil {
		panic(err)
	}
}

func main() {
	write("point.gob", Point{22, 33})
	write("mixed.gob",
		Mixed{B: true, I: -129, I8: -8, U: 300, F: 17, F32: 1.5, C: complex(1, -2), S: "héllo",
			Bs: []byte{0, 0xff, 'a'}, Sl: []int{0, 1, -1}, Ar: [3]int16{0, 7, -7},
			M: map[string]int{"one": 1}, Sub: Inner{X: 2, Y: "sub"}, PSub: &Inner{Y: "p"},
			Ss: []Inner{{X: 1}, {}}, Neg: -1 << 63},
		Mixed{})
	gob.Register(Inner{})
	gob.Register(Deep{})
	gob.Register([]interface{}{})
	write("iface.gob",
		WithIface{Name: "a", Any: Inner{X: 1, Y: "y"}, After: 5},
		WithIface{Name: "b", Any: "str", After: 6},
		WithIface{Name: "c", After: 7},
		WithIface{Name: "d", Any: []interface{}{Deep{Z: 9}, "x"}, After: 8},
		WithIface{Name: "e", Any: int64(-3), After: 9})
}
